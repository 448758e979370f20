// RFC 3339 time stamps in UTC from the real-time clock.
#include "tarn/extension_host/utc_time.hpp"

#include <cstdio>
#include <ctime>

namespace tarn::extension_host {

std::string rfc3339_utc_now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  if (ts.tv_sec < 0) // a clock before 1970 reads as the epoch
    ts = {};
  std::tm tm{};
  gmtime_r(&ts.tv_sec, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  if (const long ns = ts.tv_nsec; ns != 0) {
    char frac[32];
    if (ns % 1'000'000 == 0)
      std::snprintf(frac, sizeof frac, ".%03ld", ns / 1'000'000);
    else if (ns % 1'000 == 0)
      std::snprintf(frac, sizeof frac, ".%06ld", ns / 1'000);
    else
      std::snprintf(frac, sizeof frac, ".%09ld", ns);
    out += frac;
  }
  return out + "+00:00";
}

} // namespace tarn::extension_host
