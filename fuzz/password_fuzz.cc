// The password reader: PasswordFromBytes on the input as a file's first bytes, and ReadPassword on a
// file holding the input. The password is the first line without its line ending (LF or CR LF),
// ended by a zero byte, cut to 18 bytes.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_check.h"
#include "password.h"

namespace {

char path[] = "/tmp/eventlog-password-fuzz-XXXXXX";
int file = -1;

void RemoveFile() { unlink(path); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  CapturedStdout::Start();
  file = mkstemp(path);
  if (file < 0) FuzzFail("mkstemp", __FILE__, __LINE__);
  std::atexit(RemoveFile);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* bytes = reinterpret_cast<const char*>(data);
  const std::string key = PasswordFromBytes(bytes, size);

  // The first line and the longest password it allows.
  const std::string first(bytes, std::find(bytes, bytes + size, '\n'));
  std::string allowed = first;
  if (first.size() < size && !allowed.empty() && allowed.back() == '\r') allowed.pop_back();
  allowed = allowed.substr(0, allowed.find('\0'));

  FUZZ_CHECK(key.size() <= 18);
  FUZZ_CHECK(key.find('\n') == std::string::npos);
  FUZZ_CHECK(key.find('\0') == std::string::npos);
  FUZZ_CHECK(first.compare(0, key.size(), key) == 0);
  FUZZ_CHECK(key.size() == std::min<size_t>(allowed.size(), 18));

  // The same password from a file, whatever follows the part the reader looks at.
  FUZZ_CHECK(ftruncate(file, 0) == 0);
  FUZZ_CHECK(pwrite(file, data, size, 0) == static_cast<ssize_t>(size));
  CapturedStdout::Clear();
  std::string fromFile = "unset";
  int bytesRead = -1;
  FUZZ_CHECK(ReadPassword(path, fromFile, bytesRead));
  FUZZ_CHECK(CapturedStdout::Text().empty());
  FUZZ_CHECK(fromFile == key);
  FUZZ_CHECK(bytesRead == static_cast<int>(std::min<size_t>(size, 19)));
  return 0;
}
