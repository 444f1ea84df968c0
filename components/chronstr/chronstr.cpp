// Chronstr.dll: the two formats and the picture formatter (see chronstr.h).
#include "chronstr.h"

#include <algorithm>
#include <mutex>
#include <string>

namespace {

// Guards both format strings: Store rewrites them under it, and the formatter holds it while it
// expands them, so a setter on another thread cannot change a format halfway through.
std::mutex g_lock;
std::u16string g_date;  // empty: the default
std::u16string g_time;

const char* const kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                               "July",    "August",   "September", "October", "November", "December"};
const char* const kDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

void Append(std::u16string& out, const char* text, size_t n = std::string::npos) {
  for (size_t i = 0; text[i] && i < n; ++i) out.push_back(char16_t(text[i]));
}

// Pads with zeros up to width but never cuts: 5 at width 2 gives "05", 123 at width 2 stays "123".
void Number(std::u16string& out, unsigned value, int width) {
  std::string s = std::to_string(value);
  while (int(s.size()) < width) s.insert(s.begin(), '0');
  Append(out, s.c_str());
}

// The day of the week of a date (0 Sunday), whatever the record's own field says.
int Weekday(int y, int m, int d) {
  static const int t[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
  // January and February count with the year before, so a leap day only shifts the dates after it.
  // 2024-02-29 takes y = 2023: 2023 + 505 - 20 + 5 + 3 + 29 = 2545, and 2545 % 7 = 4, Thursday.
  if (m < 3) y -= 1;
  return (y + y / 4 - y / 100 + y / 400 + t[(m - 1) % 12] + d) % 7;
}

void Picture(std::u16string& out, const std::u16string& f, const SYSTEMTIME& t) {
  for (size_t i = 0; i < f.size();) {
    const char16_t c = f[i];
    if (c == u'\'') {
      ++i;
      while (i < f.size()) {
        if (f[i] == u'\'') {
          // Within quotes a doubled quote stands for one, so 'o''clock' gives o'clock; a quote
          // left open runs to the end of the format.
          if (i + 1 < f.size() && f[i + 1] == u'\'') {
            out.push_back(u'\'');
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        out.push_back(f[i++]);
      }
      continue;
    }
    size_t n = 1;
    while (i + n < f.size() && f[i + n] == c) ++n;
    // Keeps the table lookups in range: a month outside 1 to 12 is named and dated as January,
    // while the numeric forms still print wMonth as given.
    const unsigned month = (t.wMonth >= 1 && t.wMonth <= 12) ? t.wMonth : 1;
    switch (c) {
      case u'y':
        if (n >= 3) Number(out, t.wYear, 4);
        else Number(out, t.wYear % 100, n == 2 ? 2 : 1);
        break;
      case u'M':
        if (n >= 4) Append(out, kMonths[month - 1]);
        else if (n == 3) Append(out, kMonths[month - 1], 3);
        else Number(out, t.wMonth, int(n));
        break;
      case u'd':
        if (n >= 3) {
          const char* day = kDays[Weekday(t.wYear, int(month), t.wDay)];
          Append(out, day, n == 3 ? 3 : std::string::npos);
        } else {
          Number(out, t.wDay, int(n));
        }
        break;
      case u'H': Number(out, t.wHour, n >= 2 ? 2 : 1); break;
      // Hours 0 and 12 both show as 12, and 13 shows as 1.
      case u'h': Number(out, t.wHour % 12 == 0 ? 12 : t.wHour % 12, n >= 2 ? 2 : 1); break;
      case u'm': Number(out, t.wMinute, n >= 2 ? 2 : 1); break;
      case u's': Number(out, t.wSecond, n >= 2 ? 2 : 1); break;
      case u't': Append(out, t.wHour < 12 ? "AM" : "PM", n >= 2 ? 2 : 1); break;
      default: out.append(n, c); break;
    }
    i += n;
  }
}

// A null or empty format leaves the target empty, which brings the default back; longer ones are
// cut after 127 units.
void Store(std::u16string& target, const WCHAR* format) {
  std::lock_guard lock(g_lock);
  target.clear();
  for (size_t i = 0; format && format[i] && i < 127; ++i) target.push_back(format[i]);
}

}  // namespace

int __qxGetDateTimeStringW_syst(const SYSTEMTIME* time, WCHAR* out, int cchOut, DWORD flags) {
  if (!time || !out || cchOut <= 0) return 0;
  out[0] = 0;
  if (!(flags & (kChronDate | kChronTime))) return 0;
  std::u16string text;
  {
    std::lock_guard lock(g_lock);
    if (flags & kChronDate) Picture(text, g_date.empty() ? u"yyyy/MM/dd" : g_date, *time);
    if (flags & kChronTime) {
      if (!text.empty()) text.push_back(u' ');
      Picture(text, g_time.empty() ? u"HH:mm:ss" : g_time, *time);
    }
  }
  // Keeps one unit for the terminator: with cchOut 5, "2024/03/05" becomes "2024" and 4 is
  // returned.
  const size_t n = std::min(text.size(), size_t(cchOut - 1));
  for (size_t i = 0; i < n; ++i) out[i] = text[i];
  out[n] = 0;
  return int(n);
}

void _qxSetDateFormatW(const WCHAR* format) { Store(g_date, format); }
void _qxSetTimeFormatW(const WCHAR* format) { Store(g_time, format); }
