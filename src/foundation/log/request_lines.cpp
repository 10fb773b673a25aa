// The log lines every request writes, made part by part into the log's line.
// Foundation layer: calls the log's line writer (log_line.h) and localtime_r /
// asctime_r.
#include "foundation/log/request_lines.h"

#include <ctime>

#include "foundation/log/log_line.h"

namespace {

// The local time `t` as asctime writes it ("" when it cannot be had). Every
// request's header line carries it, so the text is made once a second, and
// again whenever the time zone has been set anew since (tzset changes the
// zone's offset, its daylight flag or its names).
const char* LocalTimeText(time_t t) {
  struct Made {
    time_t t = -1;
    long zone = 0;
    int dst = 0;
    const char* names[2] = {nullptr, nullptr};
    char text[64] = "";
  };
  static Made made;
  if (t == made.t && timezone == made.zone && daylight == made.dst && tzname[0] == made.names[0] &&
      tzname[1] == made.names[1])
    return made.text;
  struct tm local = {};
  made.text[0] = '\0';
  if (localtime_r(&t, &local) && !asctime_r(&local, made.text)) made.text[0] = '\0';
  made.t = t;
  made.zone = timezone;
  made.dst = daylight;
  made.names[0] = tzname[0];
  made.names[1] = tzname[1];
  return made.text;
}

}  // namespace

void LogRequestReceived(int32_t messageID, int sock, int64_t when) {
  // The time first: its record's errno field is errno after the time was
  // made (localtime_r sets it for a time it cannot give).
  const char* time = LocalTimeText(static_cast<time_t>(when));
  LogLineMaker().Text("Got message ID:").Int(messageID).Text(" on socket ").Int(sock).Text(" - ").Text(time).Write();
}

void LogRequestReadStatus(int status, int sock) {
  LogLineMaker().Text("GetCommand:Returned status ").Int(status).Text(" (sock=").Int(sock).Text(")").Write();
}

void LogRequestFinished(std::string_view prefix, int32_t messageID, int32_t seconds) {
  LogLineMaker()
      .Text(prefix)
      .Text("Finished processing message ")
      .Int(messageID)
      .Text(", took approx ")
      .Int(seconds)
      .Text(" seconds")
      .Write();
}
