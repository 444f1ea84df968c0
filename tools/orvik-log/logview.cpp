/*
 * Turns two kinds of log records into Entry values and prints those as a line of text or a JSON
 * object. ParseLogLine reads detection lines with "<;>" between the fields, and ParseScanRecord
 * reads query-style scan notices, which can yield a start and an end. Times are held throughout as
 * one decimal number YYYYMMDDhhmmss, so plain integer comparison puts them in time order.
 * ParseSince produces the same form from a user's time limit, going through day counts when it has
 * to subtract. The parsers report bad input through their return value and write results only for
 * input they accept.
 */
#include "logview.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "tooling.h"
#include "win32/text.h"

namespace orvik::logview {
namespace {

// A decimal number that is all of `s` (and fits), else -1.
long long Number(std::u16string_view s) {
  // Fifteen digits stay far below the range of long long, so the loop needs no overflow test.
  // Leading zeros are fine: "0830" gives 830.
  if (s.empty() || s.size() > 15) return -1;
  long long v = 0;
  for (char16_t c : s) {
    if (c < u'0' || c > u'9') return -1;
    v = v * 10 + (c - u'0');
  }
  return v;
}
// Widens byte by byte, which is enough because a byte that is not an ASCII digit is refused either
// way.
long long Number(std::string_view s) {
  std::u16string w(s.begin(), s.end());
  return Number(std::u16string_view(w));
}

// Takes the date as one number, so 20240315 splits into 2024, 3 and 15. The -1 that Number returns
// for bad text fails the year test, so callers need no check of their own.
bool ValidDate(long long d) {
  const long long y = d / 10000, m = d / 100 % 100, day = d % 100;
  return y >= 1601 && y <= 9999 && m >= 1 && m <= 12 && day >= 1 && day <= 31;
}
bool ValidTime(long long t) { return t >= 0 && t / 10000 < 24 && t / 100 % 100 < 60 && t % 100 < 60; }

// Days since 1970-01-01 of a civil date, and back.
long long DaysFromCivil(long long y, unsigned m, unsigned d) {
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = unsigned(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}
// Reverses DaysFromCivil. Day 0 becomes 719468, which is era 4 and day 135080 of it, then year 369
// and day 306, and so January 1. January and February belong to the next calendar year, hence the
// last correction.
void CivilFromDays(long long z, long long* y, unsigned* m, unsigned* d) {
  z += 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = unsigned(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = (long long)yoe + era * 400 + (*m <= 2);
}

// Cuts the decimal digits apart: 20240315083000 becomes "2024-03-15 08:30:00", or "2024-03-15
// 08:30" without seconds.
std::string Stamp(uint64_t when, bool seconds) {
  char buf[32];
  const unsigned long long w = when;
  if (seconds)
    std::snprintf(buf, sizeof buf, "%04llu-%02llu-%02llu %02llu:%02llu:%02llu", w / 10000000000ULL,
                  w / 100000000 % 100, w / 1000000 % 100, w / 10000 % 100, w / 100 % 100, w % 100);
  else
    std::snprintf(buf, sizeof buf, "%04llu-%02llu-%02llu %02llu:%02llu", w / 10000000000ULL, w / 100000000 % 100,
                  w / 1000000 % 100, w / 10000 % 100, w / 100 % 100);
  return buf;
}

std::string JsonString(std::u16string_view s) {
  const std::string u = Utf16ToUtf8(s);
  std::string out = "\"";
  for (size_t i = 0; i < u.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(u[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else if (c == 0xE2 && i + 2 < u.size() && static_cast<unsigned char>(u[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(u[i + 2]) == 0xA8 || static_cast<unsigned char>(u[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(u[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";  // JavaScript's line ends
      i += 2;
    } else {
      out += char(c);
    }
  }
  return out + "\"";
}
// Widens each byte to one unit, so it suits ASCII text such as the time stamps and fixed words
// that Json passes in.
std::string JsonString(std::string_view s) { return JsonString(std::u16string_view(std::u16string(s.begin(), s.end()))); }

// The values of a query text "program?K=V&K=V...".
std::map<std::string, std::string> QueryValues(std::string_view query) {
  std::map<std::string, std::string> v;
  size_t pos = 0;
  // The last part sets pos to one past the size, which ends the loop. Using <= lets an empty part
  // at the end be visited, and it is then skipped for lack of an equals sign.
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    if (amp == std::string_view::npos) amp = query.size();
    const std::string_view kv = query.substr(pos, amp - pos);
    const size_t eq = kv.find('=');
    // emplace keeps the first value when a key is repeated. Values are stored as they stand,
    // without any decoding.
    if (eq != std::string_view::npos) v.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
    pos = amp + 1;
  }
  return v;
}

// Date "YYYYMMDD" and time "HHMMSS" of a record as YYYYMMDDhhmmss, or 0.
uint64_t DateTime(const std::string& date, const std::string& time) {
  // The exact widths matter because Number accepts shorter text: "83000" would otherwise pass as a
  // time. Wrong widths turn into -1, which the two tests below refuse.
  const long long d = date.size() == 8 ? Number(date) : -1, t = time.size() == 6 ? Number(time) : -1;
  if (!ValidDate(d) || !ValidTime(t)) return 0;
  return uint64_t(d) * 1000000 + uint64_t(t);
}

// The results are the scan numbers ScanWords knows: event 3 is a scheduled scan and event 4 a Scan
// Now. 0 means the event is not one of these.
int ScanOfEvent(long long event) { return event == 3 ? 2 : event == 4 ? 3 : 0; }

}  // namespace

bool ParseLogLine(std::u16string_view line, Entry* out) {
  const std::u16string_view sep = u"<;>";
  std::u16string_view f[6];
  size_t pos = 0;
  for (auto& field : f) {
    const size_t at = line.find(sep, pos);
    if (at == std::u16string_view::npos) return false;
    field = line.substr(pos, at - pos);
    pos = at + sep.size();
  }
  // All that follows the sixth separator is the file name, so a separator inside the name is kept
  // and just one at the very end is removed.
  std::u16string_view file = line.substr(pos);
  // The closing separator; a line cut at the log's line length has none.
  if (file.size() >= sep.size() && file.substr(file.size() - sep.size()) == sep) file.remove_suffix(sep.size());
  // Here the time has four digits, HHMM. With date 20240315 and "0830" the entry gets
  // 20240315083000. The sixth field must be a number as well but is not stored.
  const long long date = Number(f[0]), time = Number(f[1]), action = Number(f[3]), scan = Number(f[4]);
  if (!ValidDate(date) || time < 0 || time / 100 > 23 || time % 100 > 59 || action < 0 || action > 255 || scan < 0 ||
      scan > 255 || Number(f[5]) < 0)
    return false;
  Entry e;
  e.kind = Entry::kDetection;
  e.when = uint64_t(date) * 1000000 + uint64_t(time) * 100;
  e.virus.assign(f[2]);
  e.actionIndex = int(action);
  e.scanNumber = int(scan);
  e.file.assign(file);
  *out = std::move(e);
  return true;
}

// Returns how many entries of out were filled, from 0 to 2. The event decides the scan number and
// the program name decides which fields are read.
int ParseScanRecord(std::string_view text, Entry out[2]) {
  const size_t q = text.find('?');
  if (q == std::string_view::npos) return 0;
  const std::string_view program = text.substr(0, q);
  // Not const, because looking up a missing key with [] adds an empty value. Number turns that
  // into -1, so missing fields need no separate test.
  auto v = QueryValues(text.substr(q + 1));
  const long long event = Number(v["EVENT"]);
  const int scan = ScanOfEvent(event);
  if (!scan) return 0;  // real-time detection events: their detections are in the log
  if (program == "cgiOnScan.exe") {
    Entry e;
    e.kind = event == 4 ? Entry::kScanEnd : Entry::kScanEvent;
    e.when = DateTime(v["DATE"], v["TIME"]);
    e.hasSeconds = true;
    e.scanNumber = scan;
    if (!e.when) return 0;
    out[0] = e;
    return 1;
  }
  if (program == "cgiOnScanResult.dll") {
    Entry start, end;
    start.kind = Entry::kScanStart;
    start.when = DateTime(v["STARTDATE"], v["STARTTIME"]);
    end.kind = Entry::kScanEnd;
    end.when = DateTime(v["STOPDATE"], v["STOPTIME"]);
    if (!end.when) return 0;
    start.hasSeconds = end.hasSeconds = true;
    start.scanNumber = end.scanNumber = scan;
    end.started = start.when;
    // A missing or malformed count becomes -1. Text and Json leave the results out when
    // infectedFiles is negative.
    end.success = int(Number(v["SUCCESS"]));
    end.infected = int(Number(v["INFECT"]));
    end.infectedFiles = int(Number(v["INFECTFILES"]));
    int n = 0;
    if (start.when) out[n++] = start;  // the start fields are empty when the scan kept no start time
    // The end goes after the start, so the two stay in time order; without a start it takes the
    // first place.
    out[n++] = end;
    return n;
  }
  return 0;
}

// Accepts an age such as 90m, a date with or without a clock time, or a clock time alone, which
// means today by now. A date alone means its midnight.
bool ParseSince(std::string_view t, uint64_t now, uint64_t* out) {
  while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
  while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
  if (t.empty()) return false;
  const char unit = t.back();
  if (unit == 's' || unit == 'm' || unit == 'h' || unit == 'd') {
    const long long n = Number(t.substr(0, t.size() - 1));
    // The limit applies to the bare number whatever its unit, and keeps the multiplication by up
    // to 86400 well inside long long.
    if (n < 0 || n > 36500LL * 86400) return false;
    const long long secs = n * (unit == 's' ? 1 : unit == 'm' ? 60 : unit == 'h' ? 3600 : 86400);
    // Going through a day count carries the subtraction over month and year ends. With now =
    // 20240301003000, "1h" gives 20240229233000.
    const long long day = DaysFromCivil(now / 10000000000ULL, unsigned(now / 100000000 % 100), unsigned(now / 1000000 % 100));
    const long long tod = (now / 10000 % 100) * 3600 + (now / 100 % 100) * 60 + now % 100;
    long long total = day * 86400 + tod - secs;
    // Rounds down instead of toward zero, so times before 1970 work: a total of -1 gives day -1
    // and 86399 seconds left.
    const long long d = total >= 0 ? total / 86400 : (total - 86399) / 86400;
    const long long rest = total - d * 86400;
    long long y;
    unsigned m, dd;
    CivilFromDays(d, &y, &m, &dd);
    if (y < 1601) return false;
    *out = uint64_t(y) * 10000000000ULL + uint64_t(m) * 100000000 + uint64_t(dd) * 1000000 +
           uint64_t(rest / 3600) * 10000 + uint64_t(rest / 60 % 60) * 100 + uint64_t(rest % 60);
    return true;
  }
  long long date = -1, hh = 0, mm = 0, ss = 0;
  std::string_view clock;
  if (t.size() >= 10 && t[4] == '-' && t[7] == '-') {
    const long long y = Number(t.substr(0, 4)), m = Number(t.substr(5, 2)), d = Number(t.substr(8, 2));
    if (y < 0 || m < 0 || d < 0) return false;
    date = y * 10000 + m * 100 + d;
    if (!ValidDate(date)) return false;
    if (t.size() > 10) {
      if (t[10] != ' ' && t[10] != 'T') return false;
      clock = t.substr(11);
    }
  } else {
    date = (long long)(now / 1000000);
    clock = t;
  }
  if (!clock.empty()) {
    // Allows HH:MM and HH:MM:SS only. The length has to be checked first because the next line
    // reads fixed positions.
    if (clock.size() != 5 && clock.size() != 8) return false;
    if (clock[2] != ':' || (clock.size() == 8 && clock[5] != ':')) return false;
    hh = Number(clock.substr(0, 2));
    mm = Number(clock.substr(3, 2));
    ss = clock.size() == 8 ? Number(clock.substr(6, 2)) : 0;
    // The lower bounds also catch the -1 that Number returns for parts that are not digits.
    if (hh < 0 || hh > 23 || mm < 0 || mm > 59 || ss < 0 || ss > 59) return false;
  } else if (date == (long long)(now / 1000000) && t.size() < 10) {
    return false;
  }
  *out = uint64_t(date) * 1000000 + uint64_t(hh * 10000 + mm * 100 + ss);
  return true;
}

// The position in the list is the action index, so entries may not be reordered: 1 is
// "quarantined" and 17 the last. ParseLogLine lets indexes up to 255 through, and those beyond the
// list get the fallback words.
const char* ActionWords(int i) {
  static const char* const kWords[] = {
      "cleaned",
      "quarantined",
      "deleted",
      "renamed",
      "no action taken",
      "clean failed",
      "quarantine failed",
      "delete failed",
      "rename failed",
      "clean failed, cleaned on the second try",
      "clean failed, quarantined",
      "clean failed, deleted",
      "clean failed, renamed",
      "clean failed, no action taken",
      "clean failed, quarantine failed",
      "clean failed, delete failed",
      "clean failed, rename failed",
      "clean failed, second action failed",
  };
  return i >= 0 && i < int(sizeof kWords / sizeof kWords[0]) ? kWords[i] : "unknown action";
}

const char* ScanWords(int n) {
  switch (n) {
    case 1: return "real-time";
    case 2: return "scheduled";
    case 3: return "Scan Now";
    default: return "unknown scan";
  }
}

std::string Text(const Entry& e) {
  std::string s = Stamp(e.when, e.hasSeconds);
  switch (e.kind) {
    case Entry::kDetection:
      // Virus and file names come from the log, so they go through PrintableText before being
      // shown.
      s += "  " + tools::PrintableText(e.virus) + "  " + ActionWords(e.actionIndex) + "  " +
           tools::PrintableText(e.file) + "  (" + ScanWords(e.scanNumber) + " scan)";
      break;
    case Entry::kScanStart: s += std::string("  ") + ScanWords(e.scanNumber) + " scan started"; break;
    case Entry::kScanEvent: s += std::string("  ") + ScanWords(e.scanNumber) + " scan event"; break;
    case Entry::kScanEnd:
      s += std::string("  ") + ScanWords(e.scanNumber) + " scan ended";
      // Scan ends that carry no counts stop at "scan ended".
      if (e.infectedFiles >= 0) {
        s += ": " + std::to_string(e.infectedFiles) + (e.infectedFiles == 1 ? " infected file" : " infected files");
        // Tests for exactly 0, so an unknown result of -1 is not reported as an unfinished scan.
        if (e.success == 0) s += ", not completed";
        if (e.started) s += " (started " + Stamp(e.started, true) + ")";
      }
      break;
  }
  return s;
}

std::string Json(const Entry& e) {
  // Indexed directly by kind, so the order must match the values of Entry's kinds.
  static const char* const kKinds[] = {"detection", "scan-start", "scan-end", "scan-event"};
  std::string s = "{\"time\":" + JsonString(Stamp(e.when, e.hasSeconds)) + ",\"record\":\"" + kKinds[e.kind] + "\"";
  s += ",\"scan\":" + JsonString(ScanWords(e.scanNumber)) + ",\"scan_number\":" + std::to_string(e.scanNumber);
  if (e.kind == Entry::kDetection) {
    // The raw index goes out beside the words, so an action without words of its own can still be
    // told apart.
    s += ",\"virus\":" + JsonString(std::u16string_view(e.virus)) + ",\"action\":" + JsonString(ActionWords(e.actionIndex)) +
         ",\"action_index\":" + std::to_string(e.actionIndex) + ",\"file\":" + JsonString(std::u16string_view(e.file));
  }
  if (e.kind == Entry::kScanEnd && e.infectedFiles >= 0) {
    // Left out when the start time is unknown, which is stored as 0.
    if (e.started) s += ",\"started\":" + JsonString(Stamp(e.started, true));
    s += ",\"success\":" + std::to_string(e.success) + ",\"infected\":" + std::to_string(e.infected) +
         ",\"infected_files\":" + std::to_string(e.infectedFiles);
  }
  return s + "}";
}

}  // namespace orvik::logview
