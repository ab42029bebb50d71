// How the machine's state is said: the plain-language status report, the
// words of its paragraphs that the events share, and the message box. What
// is wrong is decided in health.
#pragma once

#include <string>
#include <vector>

#include "core/time.h"
#include "core/words.h"
#include "health.h"
#include "state.h"

// The words of the report and the event that follow from those causes.
struct LossWording {
  std::string who;          // who deleted them: "Windows", or "Windows or someone else"
  std::string cause;        // ", because ..." or nothing
  std::string advice;       // one or two sentences, each with a leading blank
  bool namesSpace = false;  // the cause names the space allowed
};
LossWording lossWording(const Status& st);
// "All snapshots of drive C: were deleted at once, together with every other
// shadow copy of the drive." and where to look, for the report and the event.
std::string lostAllSentence(const std::string& volume);
std::string lostAllAdvice();
// "At the rate this drive has changed over the last 6 days, …": the report's
// paragraph and the event's text.
std::string forecastText(const Status& st);

// How the reports name a record's drive: "D:", or a volume without a letter
// by its GUID path; a further drive whose record cannot be read, by what is
// known of it.
std::string statusDrive(const Status& st);
// The drive's name where it heads a line, a colon after it: "D:", or
// "\\?\Volume{GUID}\:".
std::string driveHeading(const Status& st);

// The report on every protected drive, first drive first. With one drive,
// the report as it has always been; with several, one paragraph per drive,
// each starting "Drive D:", then once the lines that hold for all of them.
std::string statusText(Time now, const std::vector<WithError<Status>>& drives);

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
// A task that is missing, or that could not be checked, warns, as does any
// drive that is not healthy.
WindowContent windowContent(Time now, const std::vector<WithError<Status>>& drives,
                            const Result<bool>& taskRegistered);

void showWindow();
