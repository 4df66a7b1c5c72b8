// make_bench_data reply BYTES VERDICT FILE | shape NAME BYTES FILE | page BYTES FILE: writes the
// whole-run benchmark's data.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench_data.h"

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "reply") == 0) {
    std::string reply = MakeReply(std::strtoull(argv[2], nullptr, 10), argv[3]);
    std::FILE* out = std::fopen(argv[4], "wb");
    if (out != nullptr && std::fwrite(reply.data(), 1, reply.size(), out) == reply.size() && std::fclose(out) == 0)
      return 0;
  } else if (argc == 5 && std::strcmp(argv[1], "shape") == 0) {
    std::string reply = MakeShapedReply(argv[2], std::strtoull(argv[3], nullptr, 10));
    if (reply.empty()) {
      std::fprintf(stderr, "no reply shape %s\n", argv[2]);
      return 2;
    }
    std::FILE* out = std::fopen(argv[4], "wb");
    if (out != nullptr && std::fwrite(reply.data(), 1, reply.size(), out) == reply.size() && std::fclose(out) == 0)
      return 0;
  } else if (argc == 4 && std::strcmp(argv[1], "page") == 0) {
    if (WritePage(argv[3], std::strtoull(argv[2], nullptr, 10))) return 0;
  } else {
    std::fprintf(stderr, "usage: make_bench_data reply BYTES VERDICT FILE | shape NAME BYTES FILE | page BYTES FILE\n");
    return 2;
  }
  std::perror(argv[argc - 1]);
  return 1;
}
