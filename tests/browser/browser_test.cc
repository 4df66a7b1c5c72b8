// The event page in a real browser: the built check writes pages in a temporary root (bin/, etc/, share/)
// from replies of the stand-in agent on 127.0.0.1, and headless Chromium loads each one. The DOM it dumps
// must hold only the page's own elements, with every field of the reply shown literally as text.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A browser that has not finished by then is stuck, for instance on a dialog that a script opened.
const int kBrowserSeconds = 20;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFile(const fs::path& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary);
  out << data;
  ASSERT_TRUE(out.good()) << "cannot write " << path;
}

// The path of `name` on PATH, or nothing.
std::string FindOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0 && !fs::is_directory(candidate)) return candidate;
  }
  return "";
}

// Starts a program in a process group of its own, in `cwd`, with its output in files.
pid_t Spawn(const std::vector<std::string>& args, const fs::path& cwd, const fs::path& out, const fs::path& err,
            const std::vector<std::string>& env = {}) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int in = open("/dev/null", O_RDONLY);
    if (o < 0 || e < 0 || in < 0 || chdir(cwd.c_str()) != 0) _exit(127);
    dup2(in, 0);
    dup2(o, 1);
    dup2(e, 2);
    for (const std::string& v : env) putenv(const_cast<char*>(v.c_str()));
    execv(argv[0], argv.data());
    _exit(127);
  }
  if (pid > 0) setpgid(pid, pid);
  return pid;
}

struct Exit {
  bool finished = false;  // false: killed after the time limit
  int status = -1;
};

// Waits up to `seconds` for the program; past that its whole process group is killed.
Exit Wait(pid_t pid, int seconds) {
  Exit result;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  int status = 0;
  for (;;) {
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      result.finished = true;
      result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (done < 0 && errno != EINTR) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(-pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(-pid, SIGKILL);  // helpers the program left behind in its group
  return result;
}

// Decodes the character references a serialized DOM uses in text.
std::string Decode(const std::string& text) {
  static const struct {
    const char* name;
    const char* text;
  } kNamed[] = {{"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&nbsp;", "\xC2\xA0"}};
  std::string out;
  for (size_t i = 0; i < text.size();) {
    bool replaced = false;
    for (const auto& n : kNamed) {
      size_t length = std::strlen(n.name);
      if (text.compare(i, length, n.name) == 0) {
        out += n.text;
        i += length;
        replaced = true;
        break;
      }
    }
    if (!replaced) out += text[i++];
  }
  return out;
}

// What the tag scan finds in a dumped DOM: the elements in document order and the text inside <pre>.
struct Dom {
  std::vector<std::string> elements;
  std::string preText;
};

// A small tag scan: the serializer escapes "<" in text, so every "<" starts a tag, a comment or a doctype.
Dom ParseDom(const std::string& html) {
  Dom dom;
  int inPre = 0;
  for (size_t i = 0; i < html.size();) {
    if (html[i] != '<') {
      size_t next = html.find('<', i);
      if (next == std::string::npos) next = html.size();
      if (inPre > 0) dom.preText += Decode(html.substr(i, next - i));
      i = next;
      continue;
    }
    if (html.compare(i, 4, "<!--") == 0) {
      size_t end = html.find("-->", i);
      i = end == std::string::npos ? html.size() : end + 3;
      continue;
    }
    bool closing = html.compare(i, 2, "</") == 0;
    size_t p = i + (closing ? 2 : 1);
    std::string name;
    while (p < html.size() && (std::isalnum(static_cast<unsigned char>(html[p])) || html[p] == '-'))
      name += static_cast<char>(std::tolower(static_cast<unsigned char>(html[p++])));
    // Skip to the tag's end, over quoted attribute values.
    char quote = 0;
    for (; p < html.size(); ++p) {
      if (quote) {
        if (html[p] == quote) quote = 0;
      } else if (html[p] == '"' || html[p] == '\'') {
        quote = html[p];
      } else if (html[p] == '>') {
        break;
      }
    }
    i = p + 1;
    if (name.empty()) continue;  // a doctype or processing instruction
    if (!closing) dom.elements.push_back(name);
    if (name == "pre") inPre += closing ? -1 : 1;
  }
  return dom;
}

// The text of each block inside <pre>, newest first: what follows each run's time stamp line.
std::vector<std::string> Blocks(const std::string& preText) {
  static const std::regex kStamp(R"(\*{8} \d\d\.\d\d\.\d{4} \d\d:\d\d \*{8}\n)");
  std::vector<std::string> blocks;
  std::sregex_iterator it(preText.begin(), preText.end(), kStamp), end;
  std::vector<std::pair<size_t, size_t>> stamps;
  for (; it != end; ++it)
    stamps.emplace_back(static_cast<size_t>(it->position()), static_cast<size_t>(it->position() + it->length()));
  for (size_t k = 0; k < stamps.size(); ++k) {
    size_t to = k + 1 < stamps.size() ? stamps[k + 1].first : preText.size();
    blocks.push_back(preText.substr(stamps[k].second, to - stamps[k].second));
  }
  // Text before the first stamp would be something the page does not write.
  if (stamps.empty() || stamps[0].first != 0) blocks.insert(blocks.begin(), "(text before the first stamp)");
  return blocks;
}

// The page's own elements for a page of `blocks` runs.
std::vector<std::string> PageElements(int blocks) {
  std::vector<std::string> names = {"html", "head", "title", "body", "h1", "pre"};
  names.insert(names.end(), static_cast<size_t>(blocks), "b");
  return names;
}

// One block of the page as its text reads, for one record.
struct Record {
  std::string source, id, type, count, message;
};

std::string BlockText(const std::string& computer, int period, const std::string& status,
                      const std::vector<Record>& records) {
  std::string text = "Computer:      " + computer + "\nPeriod:        " + std::to_string(period) +
                     " minutes\nStatus:        " + status + "\n\n";
  for (const Record& r : records)
    text += "Source:        " + r.source + "\nEvent id:      " + r.id + "\nEvent type:    " + r.type +
            "\nMessage count: " + r.count + "\nMessage:       " + r.message + "\n\n";
  return text;
}

class BrowserPage : public testing::Test {
 protected:
  void SetUp() override {
    chromium_ = FindOnPath("chromium");
    if (chromium_.empty()) {
      const char* ci = std::getenv("CI");
      if (ci != nullptr && std::string(ci) == "true") FAIL() << "chromium is not on PATH; CI needs it";
      GTEST_SKIP() << "chromium is not on PATH";
    }
    char dir[] = "/tmp/eventlog-browser-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr) << std::strerror(errno);
    root_ = dir;
    for (const char* sub : {"bin", "etc", "share"}) fs::create_directory(root_ / sub);
    WriteFile(root_ / "etc" / "ntpasswd", "browser-test\n");
  }

  void TearDown() override {
    if (!root_.empty()) fs::remove_all(root_);
  }

  // Runs the check once against an agent that answers `reply`; the verdict must be a warning or an error.
  void RunCheck(const std::string& reply, int logsize, int period = 60) {
    ++runs_;
    fs::path replyFile = root_ / ("reply" + std::to_string(runs_));
    fs::path portFile = root_ / ("agent.port" + std::to_string(runs_));
    WriteFile(replyFile, reply);
    pid_t agent = Spawn({EVENTLOG_AGENT, "--port", "0", "--port-file", portFile, "--reply", replyFile, "--frame",
                         "long", "--timeout", "10"},
                        root_, root_ / "agent.out", root_ / "agent.err");
    ASSERT_GT(agent, 0);
    std::string port;
    for (int i = 0; i < 500 && port.empty(); ++i) {
      port = ReadFile(portFile);
      if (port.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (port.empty()) {
      Wait(agent, 0);
      FAIL() << "the agent wrote no port: " << ReadFile(root_ / "agent.err");
    }
    port.erase(port.find_last_not_of("\n") + 1);
    WriteFile(root_ / "etc" / "eventlog.conf",
              "url=http://monitor.example/eventlog.html\nlogsize=" + std::to_string(logsize) +
                  "\n[browser-pc]\nip=127.0.0.1\nport=" + port + "\nperiod=" + std::to_string(period) +
                  "\napplicationlog=1\nsystemlog=1\nsecuritylog=0\nauditFailure=0\nauditSuccess=0\n"
                  "error=1/5\nwarning=0\ninformation=0\n");
    Exit check = Wait(Spawn({EVENTLOG_CHECK, "browser-pc"}, root_ / "bin", root_ / "check.out",
                            root_ / "check.err"),
                      30);
    Exit served = Wait(agent, 15);
    ASSERT_TRUE(check.finished) << "the check did not finish";
    EXPECT_EQ(ReadFile(root_ / "check.out"), "more info <A HREF=\"http://monitor.example/eventlog.html\">here</A>\n");
    EXPECT_TRUE(check.status == 1 || check.status == 2) << check.status;
    EXPECT_TRUE(served.finished && served.status == 0) << ReadFile(root_ / "agent.err");
  }

  fs::path Page() const { return root_ / "share" / "eventlog.html"; }

  // Chromium's command line for the page; `action` is what it does with it.
  std::vector<std::string> Browser(const std::string& action) {
    ++browsers_;
    std::vector<std::string> args = {chromium_,
                                     "--headless",
                                     "--disable-gpu",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--user-data-dir=" + (root_ / ("profile" + std::to_string(browsers_))).string()};
    if (geteuid() == 0) args.push_back("--no-sandbox");  // the sandbox refuses to run as root
    args.push_back(action);
    args.push_back("file://" + Page().string());
    return args;
  }

  // Runs the browser with its standard output in `out`; a browser past the time limit is a failure.
  void RunBrowser(const std::vector<std::string>& args, const fs::path& out) {
    fs::path err = root_ / "browser.err";
    std::vector<std::string> env = {"XDG_CONFIG_HOME=" + (root_ / "config").string(),
                                    "XDG_CACHE_HOME=" + (root_ / "cache").string()};
    pid_t pid = Spawn(args, root_, out, err, env);
    ASSERT_GT(pid, 0);
    Exit e = Wait(pid, kBrowserSeconds);
    ASSERT_TRUE(e.finished) << "the browser did not finish within " << kBrowserSeconds << " seconds";
    ASSERT_EQ(e.status, 0) << ReadFile(err);
  }

  // The page as the browser parsed it.
  Dom LoadPage() {
    fs::path out = root_ / "dom.html";
    RunBrowser(Browser("--dump-dom"), out);
    std::string html = ReadFile(out);
    EXPECT_NE(html.find("</html>"), std::string::npos) << "no DOM dumped";
    return ParseDom(html);
  }

  // A screenshot for a person to look at, in a fresh directory of this run that outlives the test, so that
  // runs side by side never touch each other's; its path is printed.
  void Screenshot(const std::string& name) {
    const fs::path& dir = ScreenshotDir();
    ASSERT_FALSE(dir.empty()) << "no directory for the screenshots: " << std::strerror(errno);
    fs::path png = dir / (name + ".png");
    std::vector<std::string> args = Browser("--screenshot=" + png.string());
    args.insert(args.end() - 2, "--window-size=1000,900");
    RunBrowser(args, root_ / "screenshot.out");
    EXPECT_EQ(ReadFile(png).substr(0, 8), "\x89PNG\r\n\x1a\n") << "no screenshot in " << png;
    std::cout << "screenshot: " << png.string() << "\n";
  }

  // The run's screenshot directory, made at the first screenshot; empty if it cannot be made.
  static const fs::path& ScreenshotDir() {
    static const fs::path dir = [] {
      std::string pattern = (fs::temp_directory_path() / "eventlog-screenshots-XXXXXX").string();
      if (mkdtemp(pattern.data()) == nullptr) return fs::path();
      std::cout << "screenshots of this run: " << pattern << "\n";
      return fs::path(pattern);
    }();
    return dir;
  }

  std::string chromium_;
  fs::path root_;
  int runs_ = 0;
  int browsers_ = 0;
};

// Markup, script, an early "</pre>", quotes and character references in every field (without their ";" in
// the values that end at ";"; a browser reads "&amp" and "&#60" as references too), and a numeric type. The check must escape them all, so the browser shows them as text.
TEST_F(BrowserPage, HostileFieldsStayText) {
  const std::string cname = "<script>alert(1)</script>";
  const std::string stat = "warn<img src=x onerror=alert(1)>\"'&amp";
  const Record first = {"</pre><b>\"Src\"</b>", "'7' & \"8\"", "warning", "<i>3</i>&#60",
                        "</pre><script>alert('msg')</script> <img src=x onerror=alert(2)> a;b"};
  // The audit types' line is followed by an empty line.
  const Record second = {"<Service & Co>", "<!-- 9 -->", "audit failure\n", "1",
                         "\"q\" 'a' &lt;not a tag&gt; &amp; &nbsp; <b>bold</b></pre></body>"};
  const std::string reply = "cname=" + cname + ";stat=" + stat + ";src=" + first.source + ";id=" + first.id +
                            ";type=2;cnt=" + first.count + ";msg=" + first.message + ";src=" + second.source +
                            ";id=" + second.id + ";type=10;cnt=" + second.count + ";msg=" + second.message + ";;";
  RunCheck(reply, 256);
  if (HasFatalFailure()) return;
  Dom dom = LoadPage();
  EXPECT_EQ(dom.elements, PageElements(1));
  EXPECT_EQ(Blocks(dom.preText), std::vector<std::string>{BlockText(cname, 60, stat, {first, second})});
  Screenshot("hostile-fields");
}

// Each run's reply names the run; the page shows the newest run's block first.
TEST_F(BrowserPage, HistoryShowsNewestRunFirst) {
  std::vector<std::string> expected;
  for (int run = 1; run <= 3; ++run) {
    std::string n = std::to_string(run);
    Record record = {"source-" + n, n, "error", n, "message of run " + n};
    RunCheck("cname=run-" + n + ";stat=error;src=" + record.source + ";id=" + n + ";type=1;cnt=" + n +
                 ";msg=" + record.message + ";;",
             256, 10 * run);
    if (HasFatalFailure()) return;
    expected.insert(expected.begin(), BlockText("run-" + n, 10 * run, "error", {record}));
  }
  Dom dom = LoadPage();
  EXPECT_EQ(dom.elements, PageElements(3));
  EXPECT_EQ(Blocks(dom.preText), expected);
  Screenshot("history");
}

// A budget of 1 KiB cuts the previous page inside its long message; the cut page still parses, and the text
// up to the cut reads as before.
TEST_F(BrowserPage, PageCutByTheBudgetKeepsTheTextBeforeTheCut) {
  std::string message;
  for (int word = 1; word <= 200; ++word) message += (word > 1 ? " word" : "word") + std::to_string(word);
  RunCheck("cname=old;stat=warning;src=S;id=1;type=2;cnt=1;msg=" + message + ";;", 256);
  if (HasFatalFailure()) return;
  Dom before = LoadPage();
  std::vector<std::string> blocks = Blocks(before.preText);
  ASSERT_EQ(blocks.size(), 1u);
  const std::string old = blocks[0];
  size_t messageAt = old.find("Message:       ") + 15;
  ASSERT_NE(old.find("word200\n\n"), std::string::npos) << "the whole message is on the first page";

  // The budget counts the previous page's bytes from its second one: the copy ends after byte 1024.
  const std::string page = ReadFile(Page());
  const size_t textAt = page.find("</b>\n") + 5;
  ASSERT_LT(textAt, 1025u);
  const size_t kept = 1025 - textAt;
  ASSERT_GT(kept, messageAt) << "the cut must fall inside the message";
  ASSERT_LT(kept, old.size() - 2) << "the cut must fall inside the message";

  Record record = {"S", "2", "warning", "1", "new"};
  RunCheck("cname=new;stat=warning;src=S;id=2;type=2;cnt=1;msg=new;;", 1);
  if (HasFatalFailure()) return;
  ASSERT_EQ(ReadFile(Page()).substr(ReadFile(Page()).size() - 23), "</pre>\n</body>\n</html>\n");
  Dom after = LoadPage();
  EXPECT_EQ(after.elements, PageElements(2));
  EXPECT_EQ(Blocks(after.preText),
            (std::vector<std::string>{BlockText("new", 60, "warning", {record}), old.substr(0, kept)}));
  Screenshot("cut-by-budget");
}

}  // namespace
