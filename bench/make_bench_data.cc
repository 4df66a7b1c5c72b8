// make_bench_data reply BYTES VERDICT FILE | shape NAME BYTES FILE | page BYTES FILE: writes the
// whole-run benchmark's data; make_bench_data shapes: prints the names of the reply shapes, one a line.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench_data.h"

namespace {

// Writes `text` to the file at `path`; false with errno set.
bool WriteText(const char* path, const std::string& text) {
  std::FILE* out = std::fopen(path, "wb");
  return out != nullptr && std::fwrite(text.data(), 1, text.size(), out) == text.size() && std::fclose(out) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "reply") == 0) {
    if (WriteText(argv[4], MakeReply(std::strtoull(argv[2], nullptr, 10), argv[3]))) return 0;
  } else if (argc == 5 && std::strcmp(argv[1], "shape") == 0) {
    std::string reply = MakeShapedReply(argv[2], std::strtoull(argv[3], nullptr, 10));
    if (reply.empty()) {
      std::fprintf(stderr, "no reply shape %s\n", argv[2]);
      return 2;
    }
    if (WriteText(argv[4], reply)) return 0;
  } else if (argc == 2 && std::strcmp(argv[1], "shapes") == 0) {
    for (const char* shape : kReplyShapes) std::printf("%s\n", shape);
    return 0;
  } else if (argc == 4 && std::strcmp(argv[1], "page") == 0) {
    if (WritePage(argv[3], std::strtoull(argv[2], nullptr, 10))) return 0;
  } else {
    std::fprintf(stderr, "usage: make_bench_data reply BYTES VERDICT FILE | shape NAME BYTES FILE | shapes | page BYTES FILE\n");
    return 2;
  }
  std::perror(argv[argc - 1]);
  return 1;
}
