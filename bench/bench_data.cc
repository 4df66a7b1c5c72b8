/*
 * Builds benchmark input of a chosen size. The reply makers lay down a head and content, then fill
 * the gap with dots, keeping two bytes for the final ";;". WritePage renders one such reply into a
 * block and repeats it between the page's head and closing lines.
 */
#include "bench_data.h"

#include <algorithm>
#include <cstdio>

#include "render.h"

namespace {

// One event record, about 200 bytes; its message is long enough to wrap once on the page.
std::string Record(size_t i) {
  // The fields cycle at different lengths, while `i` in the message keeps records distinct: record
  // 12 has id 7012, type 4 and count 6.
  static const int kTypes[] = {1, 2, 4, 8, 10};
  std::string n = std::to_string(i);
  return ";src=Service Control Manager;id=" + std::to_string(7000 + i % 100) +
         ";type=" + std::to_string(kTypes[i % 5]) + ";cnt=" + std::to_string(1 + i % 7) +
         ";msg=The \"Print Spooler\" service terminated unexpectedly & was restarted (attempt " + n +
         "); it has done this " + n + " time(s) since the last check of the <disk C:> volume";
}

}  // namespace

std::string MakeReply(size_t bytes, const std::string& verdict) {
  std::string reply = "cname=BENCH-PC;stat=" + verdict;
  reply.reserve(bytes);
  for (size_t i = 0;; ++i) {
    std::string record = Record(i);
    // A `bytes` too small for the head still yields the head and ";;", so the result is then
    // longer than asked.
    if (reply.size() + record.size() + 2 > bytes) break;
    reply += record;
  }
  // Pads the last message so that the size is exact.
  if (reply.size() + 2 < bytes) reply.append(bytes - 2 - reply.size(), '.');
  return reply + ";;";
}

const char* const kReplyShapes[10] = {"words", "plain", "amp", "lt", "quot", "cname", "src", "id", "cnt", "fields"};

namespace {

// `bytes` bytes of `unit` repeated, the last copy cut.
std::string Fill(const std::string& unit, size_t bytes) {
  std::string text;
  text.reserve(bytes);
  while (text.size() + unit.size() <= bytes) text += unit;
  // Adds the cut copy: "abc" over 8 bytes becomes "abcabc" and then "ab".
  text.append(unit, 0, bytes - text.size());
  return text;
}

}  // namespace

std::string MakeShapedReply(const std::string& shape, size_t bytes) {
  static const std::string kWords = "lorem ipsum dolor sit amet consectetur adipiscing elit sed do eiusmod ";
  const std::string head = "cname=BENCH-PC;stat=warning;src=S;id=1;type=1;cnt=1;msg=";
  // The head is 56 bytes, so 1000 bytes give a room of 912. The "words" shape then reaches 968,
  // takes 30 dots and ends at 1000 with ";;".
  const size_t room = bytes > head.size() + 32 ? bytes - head.size() - 32 : 0;
  std::string reply;
  if (shape == "words") {
    reply = head + Fill(kWords, room);
  } else if (shape == "plain") {
    reply = head + Fill("x", room);
  } else if (shape == "amp" || shape == "lt" || shape == "quot") {
    const std::string c = shape == "amp" ? "&" : shape == "lt" ? "<" : "\"";
    reply = "cname=" + Fill(c, room / 2) + ";stat=warning;src=S;id=1;type=1;cnt=1;msg=" + Fill(c, room / 2);
  } else if (shape == "cname" || shape == "src" || shape == "id" || shape == "cnt") {
    const std::string value = Fill(kWords, room);
    reply = "cname=" + (shape == "cname" ? value : std::string("BENCH-PC")) + ";stat=warning;src=" +
            (shape == "src" ? value : std::string("S")) + ";id=" + (shape == "id" ? value : std::string("1")) +
            ";type=1;cnt=" + (shape == "cnt" ? value : std::string("1")) + ";msg=m";
  } else if (shape == "fields") {
    reply = "cname=;stat=warning" + Fill(";src=;id=;type=8;cnt=;msg=", room);
  } else {
    return "";
  }
  if (reply.size() + 2 < bytes) reply.append(bytes - 2 - reply.size(), '.');
  return reply + ";;";
}

std::string FrameReply(const std::string& payload) {
  // A payload of 1000 bytes gets "nbytes=1020;" in front.
  return "nbytes=" + std::to_string(payload.size() + 20) + ";" + payload;
}

bool WritePage(const std::string& path, size_t bytes) {
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) return false;
  static const char kClosing[] = "</pre>\n</body>\n</html>\n";
  const size_t closing = sizeof kClosing - 1;
  std::string block = "<b>******** 01.01.2026 00:00 ********</b>\n";
  RenderReply(MakeReply(2000, "warning"), 60, block);
  std::string head = PageHead();
  // The closing lines take 23 bytes, and head and blocks are cut to fit what remains. Below 23
  // bytes the body is empty and the closing lines themselves are cut.
  size_t body = bytes > closing ? bytes - closing : 0;
  size_t written = std::fwrite(head.data(), 1, std::min(head.size(), body), out);
  while (written < body) {
    size_t part = std::min(block.size(), body - written);
    if (std::fwrite(block.data(), 1, part, out) != part) break;
    written += part;
  }
  std::fwrite(kClosing, 1, std::min(closing, bytes - written), out);
  bool ok = !std::ferror(out) && written == body;
  // fclose comes first so that the file is closed even after a failed write; it also flushes, so
  // its own failure counts.
  return std::fclose(out) == 0 && ok;
}
