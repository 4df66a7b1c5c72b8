#include "render.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "file_write.h"
#include "number.h"
#include "zero_byte.h"

std::string DateAndTime(std::time_t when) {
  std::tm local;
  localtime_r(&when, &local);
  char text[64];
  std::snprintf(text, sizeof text, "%02d.%02d.%04d %02d:%02d", local.tm_mday, local.tm_mon + 1,
                local.tm_year + 1900, local.tm_hour, local.tm_min);
  return text;
}

void WriteDateAndTime(std::string& out) { out += DateAndTime(std::time(nullptr)); }

std::string PageHead() {
  return "<html>\n<head>\n<title>eventlog messages</title>\n</head>\n<body bgcolor=\"#FFFFFF\">\n"
         "<h1>Eventlog messages</h1>\n<pre>\n";
}

namespace {

// A set of bytes, each looked up in one step.
struct ByteSet {
  bool has[256] = {};
  explicit ByteSet(std::string_view bytes) {
    for (unsigned char c : bytes) has[c] = true;
  }
  bool operator[](char c) const { return has[static_cast<unsigned char>(c)]; }
};

// The bytes a copy must stop at: the field separator and the characters to escape. Everything between
// them is copied in runs.
const ByteSet kStop(";&<>\"'");

// The bytes written as entities, each with its entity: 6 bytes to copy, of which `length` count.
const ByteSet kEscape("&<>\"'");
struct Entity {
  char text[7];
  size_t length;
};
const struct EntityTable {
  Entity at[256] = {};
  EntityTable() {
    at[static_cast<unsigned char>('&')] = {"&amp;", 5};
    at[static_cast<unsigned char>('<')] = {"&lt;", 4};
    at[static_cast<unsigned char>('>')] = {"&gt;", 4};
    at[static_cast<unsigned char>('"')] = {"&quot;", 6};
    at[static_cast<unsigned char>('\'')] = {"&#39;", 5};
  }
  const Entity& operator[](unsigned char c) const { return at[c]; }
} kEntities;

// The bytes that can begin a field name; at any other byte no field test can match.
const ByteSet kFieldStart("cstim");

// The length of the run of bytes at `text` before the next stop byte or, from offset `spaceFrom` on, the next
// space; at most `size`. `readable` bytes at `text` may be read, at least `size`: where the processor has
// SSE2, 16 bytes are tested per step, and a step may look beyond `size` as long as it stays within
// `readable`, so that the many short runs of a reply need no byte-by-byte tail.
size_t PlainRun(const char* text, size_t size, size_t readable, size_t spaceFrom = SIZE_MAX) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i semicolon = _mm_set1_epi8(';'), amp = _mm_set1_epi8('&'), lt = _mm_set1_epi8('<'),
                gt = _mm_set1_epi8('>'), quot = _mm_set1_epi8('"'), apos = _mm_set1_epi8('\''),
                space = _mm_set1_epi8(' ');
  for (; i < size && i + 16 <= readable; i += 16) {
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
    __m128i hit = _mm_or_si128(_mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(b, semicolon), _mm_cmpeq_epi8(b, amp)),
                                            _mm_or_si128(_mm_cmpeq_epi8(b, lt), _mm_cmpeq_epi8(b, gt))),
                               _mm_or_si128(_mm_cmpeq_epi8(b, quot), _mm_cmpeq_epi8(b, apos)));
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    if (spaceFrom < i + 16) {
      unsigned spaces = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(b, space)));
      if (spaceFrom > i) spaces &= ~((1u << (spaceFrom - i)) - 1);
      mask |= spaces;
    }
    if (mask != 0) return std::min(size, i + static_cast<size_t>(__builtin_ctz(mask)));
  }
  if (i >= size) return size;
#else
  (void)readable;
#endif
  while (i < size && !kStop[text[i]] && !(i >= spaceFrom && text[i] == ' ')) ++i;
  return i;
}

// The rendered text is handed to the page file in pieces of about this size.
const size_t kSpill = 256 << 10;

// A run of plain bytes is copied at most this many at a time, so that one long value or message is handed to
// the file in pieces too and never stands whole in memory beside the reply.
const size_t kPiece = 64 << 10;

// Walks the reply and writes its fields as labelled lines to `out`; with a file `fd`, it hands `out` to
// the file whenever it holds a large piece, so that a long reply's block never stands whole in memory.
// `out` is kept larger than the text in it, so that most appends are a single copy.
struct Renderer {
  std::string_view reply;
  int period;
  std::string& out;
  int fd = -1;
  int error = 0;  // errno of a failed write to `fd`
  size_t p = 0;
  size_t used = out.size();  // the bytes of `out` that hold text; the rest is room

  void Room(size_t n) {
    if (out.size() - used < n) out.resize(std::max(2 * out.size(), used + n + 4096));
  }
  void Put(const char* text, size_t n) {
    Room(n);
    std::memcpy(&out[used], text, n);
    used += n;
  }
  template <size_t N>
  void Put(const char (&text)[N]) {
    Put(text, N - 1);
  }
  void Put(char c) {
    Room(1);
    out[used++] = c;
  }

  // Appends the bytes to escape that follow one another from `p`, at most up to `end`, as their entities,
  // so that they are text on the page and never markup; `p` moves past them. Returns how many there were.
  size_t EscapedRun(size_t end) {
    const size_t start = p;
    end = std::min(end, p + kPiece);
    while (p < end && kEscape[reply[p]]) ++p;
    Room(6 * (p - start));
    char* to = &out[used];
    for (size_t i = start; i < p; ++i) {
      const Entity& e = kEntities[static_cast<unsigned char>(reply[i])];
      std::memcpy(to, e.text, 6);
      to += e.length;
    }
    used = static_cast<size_t>(to - out.data());
    return p - start;
  }

  // Hands a large piece of text to the file.
  void Spill() {
    if (fd < 0 || used < kSpill || error != 0) return;
    if (!WriteAll(fd, out.data(), used)) error = errno;
    used = 0;
    StartWriteback(fd);
  }

  // Ends the text: `out` holds exactly what was rendered and not yet handed to the file.
  void Finish() { out.resize(used); }

  template <size_t N>
  bool At(const char (&name)[N]) const {
    return p <= reply.size() && reply.size() - p >= N - 1 && std::memcmp(reply.data() + p, name, N - 1) == 0;
  }

  // Copies a value up to the next ";" or the end of the text, escaped; `p` is left on the ";". A run stops
  // at the ";" itself, so the value is looked at once. Each run is followed by a spill, as in a message, so
  // that the text never holds more than a piece and one run's entities beyond the spill's size.
  void Value() {
    for (;;) {
      const size_t rest = reply.size() - p;
      size_t run = PlainRun(reply.data() + p, std::min(rest, kPiece), rest);
      Put(reply.data() + p, run);
      p += run;
      Spill();
      if (p >= reply.size() || reply[p] == ';') return;
      EscapedRun(reply.size());
      Spill();
    }
  }

  // Copies a message up to the next record or the terminator; true when the terminator ends the reply.
  // Once a line holds more than 80 bytes of the message, the next space starts an indented new line.
  // Every byte is looked at once: a run ends at the first byte that needs attention.
  bool Message() {
    size_t col = 0;
    for (;;) {
      if (At(";;")) return true;
      if (p >= reply.size() || At(";src=")) return false;
      // A run of bytes with no separator and nothing to escape, up to the first space at which the line
      // may break: a space breaks only once the line already holds more than 80 bytes.
      const size_t rest = reply.size() - p;
      size_t run = PlainRun(reply.data() + p, std::min(rest, kPiece), rest, col <= 80 ? 81 - col : 0);
      if (run > 0) {
        Put(reply.data() + p, run);
        col += run;
        p += run;
        Spill();
        continue;
      }
      if (col > 80 && reply[p] == ' ') {
        Put("\n              ");
        col = 0;
      }
      if (kEscape[reply[p]]) {
        col += EscapedRun(reply.size());
      } else {
        Put(reply[p++]);
        ++col;
      }
      Spill();
    }
  }

  void Run() {
    bool done = false;
    while (p < reply.size() && !done && error == 0) {
      Spill();
      if (!kFieldStart[reply[p]]) {  // no field begins here: the pass would only step over the byte
        ++p;
        continue;
      }
      if (At("cname=")) {
        p += 6;
        Put("Computer:      ");
        Value();
        Put("\nPeriod:        ");
        std::string minutes = std::to_string(period);
        Put(minutes.data(), minutes.size());
        Put(" minutes\n");
      }
      if (At("stat=")) {
        p += 5;
        Put("Status:        ");
        Value();
        Put("\n\n");
      }
      if (At("src=")) {
        p += 4;
        Put("Source:        ");
        Value();
        Put('\n');
      }
      if (At("id=")) {
        p += 3;
        Put("Event id:      ");
        Value();
        Put('\n');
      }
      if (At("type=")) {
        p += 5;
        Put("Event type:    ");
        switch (ReadInt(reply.data() + p)) {
          case 1: Put("error\n"); break;
          case 2: Put("warning\n"); break;
          case 4: Put("information\n"); break;
          case 8: Put("audit success\n\n"); break;
          case 10: Put("audit failure\n\n"); break;
          default: Put('\n');
        }
      }
      if (At("cnt=")) {
        p += 4;
        Put("Message count: ");
        Value();
        Put('\n');
      }
      if (At("msg=")) {
        p += 4;
        Put("Message:       ");
        done = Message();
        Put("\n\n");
      }
      ++p;
    }
    Finish();
  }
};

}  // namespace

void RenderReply(const std::string& reply, int period, std::string& out) {
  Renderer renderer{BeforeZero(reply), period, out};
  // Room for the labels of typical records, so that a long reply's block is seldom moved while it grows.
  renderer.Room(renderer.reply.size() + renderer.reply.size() / 2);
  renderer.Run();
}

bool WriteRenderedReply(int fd, std::string lead, const std::string& reply, int period, std::string& error) {
  Renderer renderer{BeforeZero(reply), period, lead, fd};
  // Room for a piece to hand to the file and the run that completes it, so that the text is seldom moved.
  renderer.Room(kSpill + kPiece);
  renderer.Run();
  if (renderer.error != 0) {
    errno = renderer.error;
    return error = ErrnoText(), false;
  }
  if (!WriteAll(fd, lead.data(), lead.size())) return error = ErrnoText(), false;
  return true;
}
