#include "tls_settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "status_line.h"

const char kTlsConfigPath[] = "../etc/eventlog-tls.conf";

namespace {

// The file is read whole; more than this is no settings file.
const size_t kMaxFile = 1 << 20;

// A line holds at most this many characters.
const size_t kMaxLine = 4095;

// One computer's section as read so far, and the line of its header.
struct Section {
  TlsSettings settings;
  int line = 0;
  bool ca = false, name = false, certificate = false, key = false;
};

bool Blank(char c) { return c == ' ' || c == '\t'; }

// Prints "Error in PATH line N: TEXT".
bool LineError(const char* path, int line, const std::string& text) {
  PrintLine(std::string("Error in ") + path + " line " + std::to_string(line) + ": " + text);
  return false;
}

// A section that ends must name its CA, and its certificate and key together or neither.
bool Complete(const char* path, const std::string& computer, const Section& section) {
  const std::string header = "[" + computer + "] ";
  if (!section.ca) return LineError(path, section.line, header + "has no 'ca='");
  if (section.certificate && !section.key) return LineError(path, section.line, header + "has 'certificate=' but no 'key='");
  if (section.key && !section.certificate) return LineError(path, section.line, header + "has 'key=' but no 'certificate='");
  return true;
}

// Reads one "key=value" line into `section`.
bool ReadSetting(const char* path, int line, std::string_view text, const std::string& computer, Section& section) {
  const size_t equals = text.find('=');
  const std::string key(text.substr(0, equals));
  if (equals == std::string_view::npos || key.empty() || Blank(key.front()))
    return LineError(path, line, "neither a section, a setting nor a comment");
  struct Field {
    const char* key;
    bool Section::*given;
    std::string TlsSettings::*value;
  };
  static const Field kFields[] = {{"ca", &Section::ca, &TlsSettings::ca},
                                  {"name", &Section::name, &TlsSettings::name},
                                  {"certificate", &Section::certificate, &TlsSettings::certificate},
                                  {"key", &Section::key, &TlsSettings::key}};
  for (const Field& field : kFields) {
    if (key != field.key) continue;
    if (section.*field.given) return LineError(path, line, "'" + key + "=' given twice in [" + computer + "]");
    const std::string_view value = text.substr(equals + 1);
    if (value.empty()) return LineError(path, line, "'" + key + "=' without a value");
    section.*field.given = true;
    section.settings.*field.value = std::string(value);
    return true;
  }
  return LineError(path, line, "unknown setting '" + key + "='");
}

}  // namespace

// Every line of the file is judged, not only the computer's section: a mistake elsewhere (a header mistyped,
// say) could otherwise leave a computer meant for TLS unnamed, and so asked in clear text.
bool ReadTlsSettingsFrom(std::string_view text, const char* path, const std::string& computer, TlsSettings& tls) {
  std::map<std::string, Section> sections;
  Section* current = nullptr;
  std::string currentName;
  int line = 0;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view content = text.substr(at, end - at);
    at = end + 1;
    ++line;
    if (!content.empty() && content.back() == '\r') content.remove_suffix(1);
    if (content.size() > kMaxLine)
      return LineError(path, line, "longer than " + std::to_string(kMaxLine) + " characters");
    if (content.find('\0') != std::string_view::npos) return LineError(path, line, "a zero byte");
    const size_t first = content.find_first_not_of(" \t");
    if (first == std::string_view::npos || content[first] == '#') continue;
    if (content.front() == '[') {
      const std::string_view name = content.substr(1, content.size() - 2);
      if (content.size() < 3 || content.back() != ']' || name.find_first_of("[]") != std::string_view::npos)
        return LineError(path, line, "a section header is [NAME] alone");
      if (current != nullptr && !Complete(path, currentName, *current)) return false;
      currentName = std::string(name);
      if (sections.count(currentName) != 0) return LineError(path, line, "a second section [" + currentName + "]");
      current = &sections[currentName];
      current->line = line;
      continue;
    }
    if (current == nullptr) return LineError(path, line, "a setting before the first section");
    if (!ReadSetting(path, line, content, currentName, *current)) return false;
  }
  if (current != nullptr && !Complete(path, currentName, *current)) return false;

  tls = TlsSettings();
  auto found = sections.find(computer);
  if (found == sections.end()) return true;
  tls = found->second.settings;
  tls.enabled = true;
  if (!found->second.name) tls.name = computer;
  return true;
}

bool ReadTlsSettings(const char* path, const std::string& computer, TlsSettings& tls) {
  tls = TlsSettings();
  auto fail = [&](const std::string& why) {
    PrintLine(std::string("Error: cannot read ") + path + ": " + why);
    return false;
  };
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    const int error = errno;
    // No file: no computer speaks TLS. A name that is there but leads nowhere (a link to a file that is
    // gone) is a file that cannot be read.
    struct stat link;
    if (error == ENOENT && lstat(path, &link) != 0 && errno == ENOENT) return true;
    return fail(std::strerror(error));
  }
  std::string text;
  struct stat st;
  bool read = true;
  if (fstat(fd, &st) != 0) {
    read = fail(std::strerror(errno));
  } else if (!S_ISREG(st.st_mode)) {
    read = fail("not a regular file");
  } else if ((st.st_mode & S_IWOTH) != 0) {
    // Whoever could change it could take a computer out of it, and so have it asked in clear text.
    PrintLine(std::string("Error: ") + path + " can be changed by others");
    read = false;
  } else if (static_cast<unsigned long long>(st.st_size) > kMaxFile) {
    read = fail("larger than " + std::to_string(kMaxFile) + " bytes");
  } else {
    char buffer[8192];
    for (;;) {
      ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        read = fail(std::strerror(errno));
        break;
      }
      if (got == 0) break;
      text.append(buffer, static_cast<size_t>(got));
      if (text.size() > kMaxFile) {
        read = fail("larger than " + std::to_string(kMaxFile) + " bytes");
        break;
      }
    }
  }
  close(fd);
  return read && ReadTlsSettingsFrom(text, path, computer, tls);
}
