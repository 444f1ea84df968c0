// What orvik-log shows: the detections of the local virus log ("Misc\brxnt35.log", one line
// per detection in the ANSI code page: date<;>time<;>virus<;>action index<;>scan number<;>0<;>
// file<;>) and the start and end of on-demand scans from their upload records in "HLog\"
// ("cgiOnScan.exe?..." and "cgiOnScanResult.dll?..." texts), each as words or as one JSON object.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orvik::logview {

struct Entry {
  enum Kind { kDetection, kScanStart, kScanEnd, kScanEvent } kind = kDetection;
  // Local time of the record as YYYYMMDDhhmmss (a detection's seconds are not recorded: 00).
  uint64_t when = 0;
  bool hasSeconds = false;
  std::u16string virus, file;  // detections
  int actionIndex = -1;
  int scanNumber = 0;          // 1 real time, 2 scheduled, 3 Scan Now
  // Scan records: the scan's start (for its end) and outcome, when the record carries them.
  uint64_t started = 0;
  int success = -1, infected = -1, infectedFiles = -1;
};

// One line of the local log, already in UTF-16 (without its line end). False for a line that
// does not have the record's shape.
bool ParseLogLine(std::u16string_view line, Entry* out);
// One "HLog\" record's text (without its length prefix): a scan-event record gives one entry,
// a scan-result record its start and its end; other records (detections) give none. Returns
// how many entries were stored in out[0..1].
int ParseScanRecord(std::string_view text, Entry out[2]);

// --since: "YYYY-MM-DD", "YYYY-MM-DD HH:MM[:SS]" (or with "T"), "HH:MM" (today), or an age "N"
// followed by s, m, h or d, counted back from `now` (YYYYMMDDhhmmss). False for anything else.
bool ParseSince(std::string_view text, uint64_t now, uint64_t* out);

// The action index in words ("quarantined", "clean failed, deleted", ...).
const char* ActionWords(int actionIndex);
// The scan of a scan number: "real-time", "scheduled", "Scan Now".
const char* ScanWords(int scanNumber);

// One line of text (local time, virus, the action in words, the file, the scan type) or one
// JSON object, without the line end.
std::string Text(const Entry& e);
std::string Json(const Entry& e);

}  // namespace orvik::logview
