#include "eventlog.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <algorithm>
#include <thread>
#include <vector>

#include "util.h"

const char kConfigPath[] = "../etc/eventlog.conf";
const char kShareDir[] = "../share";
const char kPageName[] = "eventlog.html";
const char kTmpName[] = "tmp";

namespace {

// A configuration line holds at most this many characters; a longer one fails the input.
const size_t kLineSize = 500;

// The part of a line that the readers keep.
const size_t kKept = 256;

// The reply as its readers see it: up to its first zero byte.
std::string_view Text(const std::string& reply) {
  return std::string_view(reply.data(), std::min(reply.size(), std::strlen(reply.c_str())));
}

bool StartsWith(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

// Reads one line into `line`; false at the end of the file or when the input has failed.
bool ReadLine(ConfigInput& in, char* line, int& lineNo) {
  if (!in.GetLine(line, kLineSize)) return false;
  ++lineNo;
  return true;
}

// Prints the line error: the line's position and its text.
bool LineError(const char* line, int lineNo) {
  PrintLine("Error in line " + std::to_string(lineNo) + ": " + line);
  return false;
}

// The value after `key` on the next meaningful line; nothing, after printing `missing`, when that line
// holds another key.
const char* FindValue(ConfigInput& in, const char* key, char* line, int& lineNo, const std::string& missing) {
  if (FindLine(in, key, line, lineNo)) return line + std::strlen(key);
  PrintLine(missing);
  return nullptr;
}

}  // namespace

bool ConfigInput::Fill() {
  if (fd_ < 0) return false;
  for (;;) {
    ssize_t got = read(fd_, buffer_, sizeof buffer_);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      fd_ = -1;  // the end, or a failed read, which ends the input as well
      return false;
    }
    next_ = buffer_;
    end_ = buffer_ + got;
    return true;
  }
}

bool ConfigInput::AtEnd() { return !failed_ && next_ == end_ && !Fill(); }

bool ConfigInput::GetLine(char* line, size_t size) {
  if (failed_) return false;
  size_t stored = 0;
  for (;;) {
    if (next_ == end_ && !Fill()) {
      // A last line without its line feed counts; nothing at all is the end of the file.
      line[stored] = '\0';
      if (stored == 0) failed_ = true;
      return stored > 0;
    }
    char c = *next_;
    if (c == '\n') {
      ++next_;
      line[stored] = '\0';
      return true;
    }
    if (stored + 1 >= size) {
      // A line longer than the buffer fails the input: nothing more is read.
      line[stored] = '\0';
      failed_ = true;
      return false;
    }
    line[stored++] = c;
    ++next_;
  }
}

bool FindLine(ConfigInput& in, const char* key, char* line, int& lineNo) {
  do {
    if (!ReadLine(in, line, lineNo)) return false;
  } while (line[0] == '\0' || line[0] == '#' || line[0] == ' ' || line[0] == '\t' || line[0] == '\r');
  if (!StartsWith(line, key)) return false;
  char* cr = std::strchr(line, '\r');
  if (cr != nullptr && cr - line < static_cast<std::ptrdiff_t>(kKept))
    *cr = '\0';
  else if (std::strlen(line) > kKept)
    line[kKept] = '\0';
  return true;
}

bool ReadComputerName(ConfigInput& in, char* line, const std::string& computerName, int& lineNo) {
  while (ReadLine(in, line, lineNo)) {
    if (line[0] != '[') continue;
    size_t length = std::strcspn(line + 1, "]");
    if (length > kKept - 1) length = kKept - 1;
    if (std::string(line + 1, length) == computerName) return true;
  }
  PrintLine("Error: " + computerName + " not found in config file");
  return false;
}

bool ReadIPadr(ConfigInput& in, char* line, const std::string& computerName, std::string& ipAddress, int& lineNo) {
  const char* text = FindValue(in, "ip=", line, lineNo, "Error: Could not find ip-adress of " + computerName);
  if (text == nullptr) return false;
  in_addr address;
  if (std::strlen(text) > 15 || inet_aton(text, &address) == 0) return LineError(line, lineNo);
  ipAddress = text;
  return true;
}

bool ReadPort(ConfigInput& in, char* line, const std::string& computerName, int& port, int& lineNo) {
  const char* value = FindValue(in, "port=", line, lineNo, "Error: Could not find port numner of " + computerName);
  if (value == nullptr) return false;
  port = ReadInt(value);
  if (port < 0 || port > 65535) return LineError(line, lineNo);
  return true;
}

bool ReadPeriod(ConfigInput& in, char* line, const std::string& computerName, int& period, int& lineNo) {
  const char* value = FindValue(in, "period=", line, lineNo, "Error: Could not find period of " + computerName);
  if (value == nullptr) return false;
  period = ReadInt(value);
  if (period <= 0) return LineError(line, lineNo);
  return true;
}

bool ReadLogValues(ConfigInput& in, char* line, int& lineNo, bool& applicationLog, bool& systemLog,
                   bool& securityLog) {
  const char* keys[] = {"applicationlog=", "systemlog=", "securitylog="};
  bool* flags[] = {&applicationLog, &systemLog, &securityLog};
  for (int i = 0; i < 3; ++i) {
    const char* value = FindValue(in, keys[i], line, lineNo, std::string("Error: '") + keys[i] + "' is not set in config file");
    if (value == nullptr) return false;
    *flags[i] = ReadInt(value) != 0;
  }
  return true;
}

bool ReadLimits2(ConfigInput& in, char* line, const char* key, int& warn, int& error, int& lineNo) {
  const char* value = FindValue(in, key, line, lineNo, std::string("Error: '") + key + "' is not set in config file");
  if (value == nullptr) return false;
  warn = ReadInt(value);
  if (warn < 0) return LineError(line, lineNo);
  if (warn == 0) {
    error = 0;
    return true;
  }
  const char* slash = std::strchr(value, '/');
  if (slash == nullptr) return LineError(line, lineNo);
  error = ReadInt(slash + 1);
  if (error <= warn) return LineError(line, lineNo);
  return true;
}

bool ReadLimits(ConfigInput& in, char* line, EventLogLimits* limits, int& lineNo) {
  return ReadLimits2(in, line, "auditFailure=", limits->auditFailureWarn, limits->auditFailureError, lineNo) &&
         ReadLimits2(in, line, "auditSuccess=", limits->auditSuccessWarn, limits->auditSuccessError, lineNo) &&
         ReadLimits2(in, line, "error=", limits->errorWarn, limits->errorError, lineNo) &&
         ReadLimits2(in, line, "warning=", limits->warningWarn, limits->warningError, lineNo) &&
         ReadLimits2(in, line, "information=", limits->informationWarn, limits->informationError, lineNo);
}

int ReadConfigStream(ConfigInput& in, std::string& url, int& logSize, const std::string& computerName,
                     std::string& ipAddress, int& port, int& period, bool& applicationLog, bool& systemLog,
                     bool& securityLog, EventLogLimits* limits) {
  if (in.AtEnd()) {
    PrintLine("Cannot find config file");
    return 2;
  }
  char line[kLineSize];
  int lineNo = 0;
  const char* value = FindValue(in, "url=", line, lineNo, "Error: url not found in config file");
  if (value == nullptr) return 2;
  url = value + std::strspn(value, " \t");
  value = FindValue(in, "logsize=", line, lineNo, "Error: logsize not found in config file");
  if (value == nullptr) return 2;
  logSize = ReadInt(value + std::strspn(value, " \t"));
  if (logSize < 0) {
    LineError(line, lineNo);
    return 2;
  }
  if (!ReadComputerName(in, line, computerName, lineNo) ||
      !ReadIPadr(in, line, computerName, ipAddress, lineNo) || !ReadPort(in, line, computerName, port, lineNo) ||
      !ReadPeriod(in, line, computerName, period, lineNo) ||
      !ReadLogValues(in, line, lineNo, applicationLog, systemLog, securityLog) ||
      !ReadLimits(in, line, limits, lineNo))
    return 2;
  return 0;
}

int ReadConfigData(std::string& url, int& logSize, const std::string& computerName, std::string& ipAddress,
                   int& port, int& period, bool& applicationLog, bool& systemLog, bool& securityLog,
                   EventLogLimits* limits, const char* path) {
  // A file that cannot be opened reads as an empty one.
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  ConfigInput in(fd);
  int result = ReadConfigStream(in, url, logSize, computerName, ipAddress, port, period, applicationLog, systemLog,
                                securityLog, limits);
  if (fd >= 0) close(fd);
  return result;
}

std::string BuildRequest(const std::string& key, int period, bool applicationLog, bool systemLog, bool securityLog,
                         const EventLogLimits& limits) {
  const EventLogLimits& l = limits;
  char rest[400];
  std::snprintf(rest, sizeof rest,
                ";per=%d;app=%d;sys=%d;sec=%d;wAudF=%d;eAudF=%d;wAudS=%d;eAudS=%d;wErr=%d;eErr=%d;"
                "wWarn=%d;eWarn=%d;wInf=%d;eInf=%d\n",
                period, applicationLog ? 1 : 0, systemLog ? 1 : 0, securityLog ? 1 : 0, l.auditFailureWarn,
                l.auditFailureError, l.auditSuccessWarn, l.auditSuccessError, l.errorWarn, l.errorError,
                l.warningWarn, l.warningError, l.informationWarn, l.informationError);
  return "id=11;key=" + key + "\n" + rest;
}

int CheckState(const std::string& reply) {
  std::string_view text = Text(reply);
  // memmem does not slow down on the many near misses a long reply can hold.
  const void* found = memmem(text.data(), text.size(), "stat=", 5);
  if (found == nullptr) return -1;
  size_t at = static_cast<size_t>(static_cast<const char*>(found) - text.data());
  if (text.compare(at + 5, 2, "ok") == 0) return 0;
  if (text.compare(at + 5, 5, "error") == 0) return 2;
  return 1;
}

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

// Sends every byte to the file; false on a write error (a short write is continued).
bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t written = write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

// Starts writing the file's dirty pages to the disk without waiting, so that the disk works while the
// page is still being written and the final fsync has less left to wait for.
void StartWriteback(int fd) {
#ifdef SYNC_FILE_RANGE_WRITE
  sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
#else
  (void)fd;
#endif
}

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

// The bytes that can begin a field name; at any other byte no field test can match.
const ByteSet kFieldStart("cstim");

// The length of the run of bytes at `text` before the next stop byte (or, with `atSpace`, the next space),
// at most `size`. Where the processor has SSE2, 16 bytes are tested per step.
size_t PlainRun(const char* text, size_t size, bool atSpace = false) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i semicolon = _mm_set1_epi8(';'), amp = _mm_set1_epi8('&'), lt = _mm_set1_epi8('<'),
                gt = _mm_set1_epi8('>'), quot = _mm_set1_epi8('"'), apos = _mm_set1_epi8('\''),
                space = _mm_set1_epi8(atSpace ? ' ' : ';');
  for (; i + 16 <= size; i += 16) {
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
    __m128i hit = _mm_or_si128(_mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(b, semicolon), _mm_cmpeq_epi8(b, amp)),
                                            _mm_or_si128(_mm_cmpeq_epi8(b, lt), _mm_cmpeq_epi8(b, gt))),
                               _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(b, quot), _mm_cmpeq_epi8(b, apos)),
                                            _mm_cmpeq_epi8(b, space)));
    int mask = _mm_movemask_epi8(hit);
    if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#endif
  while (i < size && !kStop[text[i]] && !(atSpace && text[i] == ' ')) ++i;
  return i;
}

// The rendered text is handed to the page file in pieces of about this size.
const size_t kSpill = 256 << 10;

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

  // Appends one byte of the reply, escaped so that it is text on the page and never markup.
  void PutEscaped(char c) {
    switch (c) {
      case '&': Put("&amp;"); break;
      case '<': Put("&lt;"); break;
      case '>': Put("&gt;"); break;
      case '"': Put("&quot;"); break;
      case '\'': Put("&#39;"); break;
      default: Put(c);
    }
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

  // Copies a value up to the next ";" or the end of the text, escaped; `p` is left on the ";".
  void Value() {
    size_t end = reply.find(';', p);
    if (end == std::string::npos) end = reply.size();
    while (p < end) {
      size_t run = PlainRun(reply.data() + p, end - p);
      Put(reply.data() + p, run);
      p += run;
      if (p < end) PutEscaped(reply[p++]);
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
      const size_t unbroken = col <= 80 ? std::min(rest, 81 - col) : 0;
      size_t run = PlainRun(reply.data() + p, unbroken);
      if (run == unbroken && run < rest) run += PlainRun(reply.data() + p + run, rest - run, true);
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
      PutEscaped(reply[p]);
      ++p;
      ++col;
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

// Reads the previous page in large chunks, so that a page of any size costs little memory; the buffer is
// taken only when there is a page to read.
struct PageReader {
  int fd;
  std::vector<char> buffer = {};
  size_t pos = 0;
  size_t len = 0;
  bool failed = false;

  // Makes at least one byte available; false at the end of the page or on a read error.
  bool Fill() {
    if (pos < len) return true;
    if (fd < 0) return false;
    if (buffer.empty()) buffer.resize(1 << 20);
    for (;;) {
      ssize_t got = read(fd, buffer.data(), buffer.size());
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) failed = true;
      pos = 0;
      len = got > 0 ? static_cast<size_t>(got) : 0;
      return got > 0;
    }
  }
};

std::string ErrnoText() { return std::strerror(errno); }

// Copies from `in` to `out` at their file offsets inside the kernel until `n` reaches `budget` or `in` ends,
// adding what it copies to `n` and starting the writeback of each piece as it goes. Where the kernel
// cannot copy between these two files it stops early, and the caller copies the rest by reading and
// writing. False on a read or write error, with errno set.
bool CopyInKernel(int in, int out, int64_t budget, int64_t& n) {
#if defined(__linux__)
  const int64_t kPiece = 8 << 20;
  while (n < budget) {
    ssize_t got = copy_file_range(in, nullptr, out, nullptr, static_cast<size_t>(std::min(kPiece, budget - n)), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0)
      return errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EBADF;
    if (got == 0) break;
    n += got;
    StartWriteback(out);
  }
#else
  (void)in, (void)out, (void)budget, (void)n;
#endif
  return true;
}

}  // namespace

void RenderReply(const std::string& reply, int period, std::string& out) {
  std::string_view text = Text(reply);
  // Room for the labels of typical records, so that a long reply's block is seldom moved while it grows.
  size_t used = out.size();
  out.resize(used + text.size() + text.size() / 2 + 4096);
  Renderer renderer{text, period, out};
  renderer.used = used;
  renderer.Run();
}

bool WriteRenderedReply(int fd, std::string lead, const std::string& reply, int period, std::string& error) {
  size_t used = lead.size();
  lead.resize(std::max(used, kSpill) + (64 << 10));
  Renderer renderer{Text(reply), period, lead, fd};
  renderer.used = used;
  renderer.Run();
  if (renderer.error != 0) {
    errno = renderer.error;
    return error = ErrnoText(), false;
  }
  if (!WriteAll(fd, lead.data(), lead.size())) return error = ErrnoText(), false;
  return true;
}

bool CarryHistory(int in, int out, int64_t budget, std::string& error) {
  PageReader page{in};
  bool history = page.Fill();
  if (page.failed) page.failed = false;  // a page that cannot be read counts as absent
  int64_t n = 0;
  if (history) {
    ++page.pos;  // the first character is not used
    // Pass over the head up to and including the first asterisk. Once the head is longer than the budget
    // nothing of the page is copied, so the pass goes no further: a huge page without "*" costs little.
    while (n <= budget && page.Fill()) {
      const char* start = page.buffer.data() + page.pos;
      size_t window = page.len - page.pos;
      if (budget - n < static_cast<int64_t>(window)) window = static_cast<size_t>(budget - n) + 1;
      const void* star = std::memchr(start, '*', window);
      size_t taken = star ? static_cast<const char*>(star) - start + 1 : window;
      page.pos += taken;
      n += static_cast<int64_t>(taken);
      if (star) break;
    }
    if (n < budget) {
      if (!WriteAll(out, "<b>*", 4)) return error = ErrnoText(), false;
      // What the head's read brought along first, then the rest from file to file in the kernel.
      size_t buffered = page.len - page.pos;
      if (static_cast<int64_t>(buffered) > budget - n) buffered = static_cast<size_t>(budget - n);
      if (!WriteAll(out, page.buffer.data() + page.pos, buffered)) return error = ErrnoText(), false;
      page.pos += buffered;
      n += static_cast<int64_t>(buffered);
      if (n < budget && !CopyInKernel(in, out, budget, n)) return error = ErrnoText(), false;
      while (n < budget && page.Fill()) {
        size_t chunk = page.len - page.pos;
        if (static_cast<int64_t>(chunk) > budget - n) chunk = static_cast<size_t>(budget - n);
        if (!WriteAll(out, page.buffer.data() + page.pos, chunk)) return error = ErrnoText(), false;
        page.pos += chunk;
        n += static_cast<int64_t>(chunk);
      }
      if (n >= budget && page.Fill()) ++n;
    }
    if (page.failed) return error = ErrnoText(), false;
  }
  if (!history || n > budget) {
    static const char kClosing[] = "</pre>\n</body>\n</html>\n";
    if (!WriteAll(out, kClosing, sizeof kClosing - 1)) return error = ErrnoText(), false;
  }
  return true;
}

namespace {

// Writes the whole new page to `tmp`: the head, this run's block, the earlier runs of `old`; then syncs it.
bool WritePage(int tmp, int old, const std::string& reply, int period, int logSize, std::string& error) {
  std::string lead = PageHead() + "<b>******** ";
  WriteDateAndTime(lead);
  lead += " ********</b>\n";
  if (!WriteRenderedReply(tmp, std::move(lead), reply, period, error)) return false;
  if (!CarryHistory(old, tmp, static_cast<int64_t>(logSize) * 1024, error)) return false;
  if (fsync(tmp) < 0) return error = ErrnoText(), false;
  return true;
}

}  // namespace

namespace {

// The share directory while this run's temporary file may stand in it, for the signal handler; -1 otherwise.
volatile sig_atomic_t tmpDir = -1;

// Ends the run by a termination signal without leaving the temporary file behind: removes it, then lets
// the signal end the process as it would have, so the scheduler sees the same death.
void RemoveTmpAndDie(int signal) {
  if (tmpDir >= 0) unlinkat(tmpDir, kTmpName, 0);
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

// The signals a scheduler or an admin ends a run with.
const int kEndSignals[] = {SIGTERM, SIGINT, SIGHUP};

// While it lives, those signals remove the temporary file in `dir` before they end the process. Signals
// the run was started with ignored stay ignored.
struct TmpGuard {
  struct sigaction previous[3];
  explicit TmpGuard(int dir) {
    tmpDir = dir;
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = RemoveTmpAndDie;
    sigemptyset(&action.sa_mask);
    for (int s : kEndSignals) sigaddset(&action.sa_mask, s);
    for (int i = 0; i < 3; ++i) {
      sigaction(kEndSignals[i], nullptr, &previous[i]);
      if (previous[i].sa_handler != SIG_IGN) sigaction(kEndSignals[i], &action, nullptr);
    }
  }
  ~TmpGuard() {
    for (int i = 0; i < 3; ++i) sigaction(kEndSignals[i], &previous[i], nullptr);
    tmpDir = -1;
  }
};

// Takes the exclusive lock on `dir` that makes runs rewrite the page one at a time, waiting at most `wait`.
// False with errno set; EWOULDBLOCK when another holder kept it all that time.
bool LockWithin(int dir, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::chrono::microseconds pause(500);
  for (;;) {
    if (flock(dir, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      errno = EWOULDBLOCK;
      return false;
    }
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min<std::chrono::microseconds>(2 * pause, std::chrono::milliseconds(20));
  }
}

// The previous page, when it is a regular file; -1 otherwise. It is opened without following a link and
// without waiting, so that a link to another file, a FIFO or a device in its place is never read: it
// counts as no page, and the rename replaces the entry itself.
int OpenPreviousPage(int dir) {
  int fd = openat(dir, kPageName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) < 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return -1;
  }
  return fd;
}

// Creates this run's temporary file afresh: whatever stands under its name (a leftover of an interrupted
// run, someone else's file, a link) is removed first, and the file is made new, so the run never writes
// through a link nor into a file it did not create. -1 with errno set.
int CreateTmp(int dir) {
  if (unlinkat(dir, kTmpName, 0) < 0 && errno != ENOENT) return -1;
  return openat(dir, kTmpName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0664);
}

}  // namespace

bool GenerateHtml(const std::string& reply, int period, int logSize, std::string& error, const std::string& shareDir,
                  std::chrono::milliseconds lockWait) {
  int dir = open(shareDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return error = ErrnoText(), false;
  // One run at a time rewrites the page: others wait here, for a bounded time. The lock goes with the descriptor.
  if (!LockWithin(dir, lockWait)) {
    error = ErrnoText();
    close(dir);
    return false;
  }
  int old = OpenPreviousPage(dir);
  bool ok;
  {
    TmpGuard guard(dir);
    int tmp = CreateTmp(dir);
    ok = tmp >= 0;
    if (!ok) error = ErrnoText();
    if (ok) ok = WritePage(tmp, old, reply, period, logSize, error);
    if (tmp >= 0 && close(tmp) < 0 && ok) ok = false, error = ErrnoText();
    // The rename replaces the old page in one step: readers see the old page or the new one.
    if (ok && renameat(dir, kTmpName, dir, kPageName) < 0) ok = false, error = ErrnoText();
    if (!ok && tmp >= 0) unlinkat(dir, kTmpName, 0);
  }
  // The replacement is only durable once the directory itself is on the disk.
  if (ok && fsync(dir) < 0) ok = false, error = ErrnoText();
  if (old >= 0) close(old);
  close(dir);
  return ok;
}
