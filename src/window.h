// The plain-language status report and the message box that shows it.
#pragma once

#include <string>

#include "core/time.h"
#include "state.h"

// The last attempt failed: an error, and an attempt other than the last good
// snapshot (a run that made its copy and then failed to prune writes both
// times the same). A last_ok ahead of the clock does not hide the failure.
bool failedAttempt(const Status& st);
bool spaceCut(const Status& st);
// A time of the record more than a minute ahead of `now`: the clock was set
// back, or was wrong when the record was written.
bool recordAhead(Time now, const Status& st);

// Own snapshots that Windows deleted while they were still to be kept: the
// report tells of them, and the window warns, for 7 days after the last.
bool recentLoss(Time now, const Status& st);
// What the figures show of why Windows deleted them: shadow storage used to
// within a tenth of the space allowed, or the drive at Windows' 64 copies.
bool spaceFull(const Status& st);
bool atCopyLimit(const Status& st);
// The words of the report and the event that follow from those causes.
struct LossWording {
  std::string who;          // who deleted them: "Windows", or "Windows or someone else"
  std::string cause;        // ", because ..." or nothing
  std::string advice;       // one or two sentences, each with a leading blank
  bool namesSpace = false;  // the cause names the space allowed
};
LossWording lossWording(const Status& st);
// The last loss was every shadow copy of the drive at once.
bool lostAllAtOnce(const Status& st);
// "All snapshots of drive C: were deleted at once, together with every other
// shadow copy of the drive." and where to look, for the report and the event.
std::string lostAllSentence(const std::string& volume);
std::string lostAllAdvice();
// The space allowed holds less than 0.8 of the reach the settings ask for, at
// the drive's rate of change, and no loss paragraph already tells of it.
bool forecastShort(Time now, const Status& st);
// "At the rate this drive has changed over the last 6 days, …": the report's
// paragraph and the event's text.
std::string forecastText(const Status& st);
// "1 snapshot", "5 snapshots".
std::string snapshotCount(int64_t n);

std::string when(Time t, Time now);
std::string statusText(Time now, const Status& st);

// The report's sentence on the hourly task, from the Task Scheduler's answer:
// nothing when it is registered.
std::string taskSentence(const Result<bool>& registered);

// What the message box shows, computed apart from showing it.
struct WindowContent {
  std::string text;
  std::string caption;
  bool warning = false;
  unsigned style = 0;  // MB_OK | MB_ICONWARNING/MB_ICONINFORMATION | MB_SETFOREGROUND
};
// A task that is missing, or that could not be checked, warns.
WindowContent windowContent(Time now, const WithError<Status>& loaded,
                            const Result<bool>& taskRegistered);

void showWindow();
