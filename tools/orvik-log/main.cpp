// orvik-log: what was found, where, and what was done. The detections of the local virus log
// of an installation root ("Misc\brxnt35.log" in the program folder) in words, newest last:
// local time, virus, the action in words, the file (as the log records it: characters a
// Windows name cannot hold are "?" there) and the scan; and the start and end of on-demand
// scans from their upload records in "HLog\" while they wait there for the forwarder.
//   orvik-log [--root DIR] [--since WHEN] [--follow] [--json]
// Exits 0 (1 for a folder that is no installation root, 2 for a wrong command line).
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "logview.h"
#include "tooling.h"
#include "win32/windows.h"

namespace {

using orvik::logview::Entry;

const char kUsage[] =
    "usage: orvik-log [--root DIR] [--since WHEN] [--follow] [--json]\n"
    "  the detections of the local virus log, newest last, and the start and end of on-demand scans\n"
    "  --since WHEN   only records from then on: YYYY-MM-DD, \"YYYY-MM-DD HH:MM\", HH:MM (today),\n"
    "                 or an age: 30s, 10m, 2h, 7d\n"
    "  --follow, -f   go on showing records as they are written (Ctrl+C ends)\n"
    "  --json         one JSON object a line, for scripts\n"
    "  --root DIR     the installation root (default: ORVIK_ROOT, else ~/.orvik)\n"
    "  --help, -h     this text\n";

int Usage(const std::string& problem) {
  std::fprintf(stderr, "orvik-log: %s\n%s", problem.c_str(), kUsage);
  return 2;
}

std::atomic<bool> g_stop{false};
void OnSignal(int) { g_stop = true; }

uint64_t Now() {
  SYSTEMTIME t;
  GetLocalTime(&t);
  return uint64_t(t.wYear) * 10000000000ULL + uint64_t(t.wMonth) * 100000000 + uint64_t(t.wDay) * 1000000 +
         uint64_t(t.wHour) * 10000 + uint64_t(t.wMinute) * 100 + t.wSecond;
}

// The program folder the product key names ("Application Path"), with its trailing backslash.
std::u16string ProgramFolder() {
  std::u16string folder = u"C:\\Program Files\\Quolvex\\Vantora\\";
  HKEY k = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quolvex\\BrolixNTCorp\\CurrentVersion", 0, KEY_QUERY_VALUE, &k) ==
      ERROR_SUCCESS) {
    WCHAR buf[MAX_PATH + 1] = {};
    DWORD type = 0, size = sizeof buf - sizeof(WCHAR);
    if (RegQueryValueExW(k, u"Application Path", nullptr, &type, reinterpret_cast<BYTE*>(buf), &size) == ERROR_SUCCESS &&
        type == REG_SZ && buf[0])
      folder = buf;
    RegCloseKey(k);
  }
  if (folder.back() != u'\\') folder += u'\\';
  return folder;
}

// Reads a file through the layer from `*offset` on; false when it cannot be opened.
bool ReadFrom(const std::u16string& path, uint64_t* offset, std::string* data) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  LARGE_INTEGER size{};
  if (GetFileSizeEx(h, &size) && uint64_t(size.QuadPart) < *offset) *offset = 0;  // the log was started anew
  LARGE_INTEGER at{};
  at.QuadPart = LONGLONG(*offset);
  bool ok = SetFilePointerEx(h, at, nullptr, FILE_BEGIN) != FALSE;
  char buf[65536];
  DWORD n = 0;
  while (ok && ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) {
    data->append(buf, n);
    *offset += n;
  }
  CloseHandle(h);
  return true;
}

std::u16string FromAnsi(const std::string& s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_ACP, 0, s.data(), int(s.size()), nullptr, 0);
  if (n <= 0) return std::u16string(s.begin(), s.end());
  std::u16string w(size_t(n), u'\0');
  MultiByteToWideChar(CP_ACP, 0, s.data(), int(s.size()), w.data(), n);
  return w;
}

class Reader {
 public:
  explicit Reader(std::u16string program) : program_(std::move(program)) {}

  // Records written since the last call: complete log lines in order, then new scan records.
  std::vector<Entry> Next() {
    std::vector<Entry> out;
    std::string data;
    ReadFrom(program_ + u"Misc\\brxnt35.log", &offset_, &data);
    pending_ += data;
    size_t start = 0, nl;
    while ((nl = pending_.find('\n', start)) != std::string::npos) {
      std::string line = pending_.substr(start, nl - start);
      start = nl + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty()) continue;
      Entry e;
      if (orvik::logview::ParseLogLine(FromAnsi(line), &e))
        out.push_back(std::move(e));
      else
        ++unreadable_;
    }
    pending_.erase(0, start);
    ScanRecords(&out);
    return out;
  }
  size_t unreadable() const { return unreadable_; }

 private:
  void ScanRecords(std::vector<Entry>* out) {
    WIN32_FIND_DATAW fd;
    HANDLE f = FindFirstFileW((program_ + u"HLog\\*.LOG").c_str(), &fd);
    if (f == INVALID_HANDLE_VALUE) return;
    std::vector<Entry> found;
    do {
      if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
      const std::u16string name = fd.cFileName;
      if (seen_.count(name) || fd.nFileSizeHigh || fd.nFileSizeLow > 65536) continue;
      uint64_t off = 0;
      std::string data;
      if (!ReadFrom(program_ + u"HLog\\" + name, &off, &data) || data.size() < 4) continue;
      const uint32_t len = uint32_t(uint8_t(data[0])) | uint32_t(uint8_t(data[1])) << 8 |
                           uint32_t(uint8_t(data[2])) << 16 | uint32_t(uint8_t(data[3])) << 24;
      if (len != data.size() - 4) continue;  // still being written, or not a text record
      seen_.insert(name);
      Entry e[2];
      const int n = orvik::logview::ParseScanRecord(std::string_view(data).substr(4), e);
      for (int i = 0; i < n; ++i) found.push_back(e[i]);
    } while (FindNextFileW(f, &fd));
    FindClose(f);
    // A Scan Now's end has a scan-event record and, where results are sent, a result record
    // of the same moment: the one with the outcome stays.
    std::vector<Entry> keep;
    for (const Entry& e : found) {
      const bool twin = e.kind == Entry::kScanEnd && e.infectedFiles < 0 &&
                        std::any_of(found.begin(), found.end(), [&](const Entry& o) {
                          return o.kind == Entry::kScanEnd && o.infectedFiles >= 0 && o.scanNumber == e.scanNumber &&
                                 (o.when > e.when ? o.when - e.when : e.when - o.when) <= 5;
                        });
      if (!twin) keep.push_back(e);
    }
    std::stable_sort(keep.begin(), keep.end(), [](const Entry& a, const Entry& b) { return a.when < b.when; });
    out->insert(out->end(), keep.begin(), keep.end());
  }

  std::u16string program_;
  uint64_t offset_ = 0;
  std::string pending_;
  std::set<std::u16string> seen_;
  size_t unreadable_ = 0;
};

void Show(const Entry& e, bool json, uint64_t since) {
  // A detection's time has no seconds: it belongs to any moment of its minute.
  if ((e.hasSeconds ? e.when : e.when + 59) < since) return;
  const std::string s = json ? orvik::logview::Json(e) : orvik::logview::Text(e);
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fputc('\n', stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  const char* root = nullptr;
  std::string root_store, since_text;
  bool follow = false, json = false, have_since = false;
  for (size_t i = 0; i < a.size(); ++i) {
    const std::string& o = a[i];
    if (o == "--help" || o == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (o == "--root" || o == "--since") {
      if (i + 1 >= a.size()) return Usage(o + " needs a value");
      (o == "--root" ? root_store : since_text) = a[++i];
      if (o == "--root") root = root_store.c_str(); else have_since = true;
    } else if (o.rfind("--root=", 0) == 0) {
      root_store = o.substr(7);
      root = root_store.c_str();
    } else if (o.rfind("--since=", 0) == 0) {
      since_text = o.substr(8);
      have_since = true;
    } else if (o == "--follow" || o == "-f") {
      follow = true;
    } else if (o == "--json") {
      json = true;
    } else {
      return Usage("unknown argument \"" + orvik::tools::Shorten(o) + "\"");
    }
  }
  std::string problem;
  if (!orvik::tools::UseInstallationRoot(root, &problem)) {
    std::fprintf(stderr, "orvik-log: %s\n", problem.c_str());
    return 1;
  }
  uint64_t since = 0;
  if (have_since && !orvik::logview::ParseSince(since_text, Now(), &since))
    return Usage("--since takes YYYY-MM-DD, \"YYYY-MM-DD HH:MM\", HH:MM or an age such as 10m, not \"" +
                 orvik::tools::Shorten(since_text) + "\"");

  const std::u16string program = ProgramFolder();
  Reader reader(program);
  std::vector<Entry> first = reader.Next();
  // Newest last: the log is in order; the scan records join it by their times (a detection's
  // time has no seconds, so it goes before the scan records of its minute).
  std::stable_sort(first.begin(), first.end(), [](const Entry& x, const Entry& y) { return x.when < y.when; });
  for (const Entry& e : first) Show(e, json, since);
  std::fflush(stdout);
  if (!follow) {
    if (first.empty() && !json)
      std::fprintf(stderr, "orvik-log: no detections recorded in %sMisc\\brxnt35.log\n",
                   Utf16ToUtf8(std::u16string_view(program)).c_str());
  } else {
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    while (!g_stop) {
      timespec ts{0, 250 * 1000 * 1000};  // real time: a follower is for people
      nanosleep(&ts, nullptr);
      for (const Entry& e : reader.Next()) Show(e, json, since);
      std::fflush(stdout);
    }
  }
  if (reader.unreadable())
    std::fprintf(stderr, "orvik-log: %zu line(s) of the log are not detection records and were left out\n",
                 reader.unreadable());
  return 0;
}
