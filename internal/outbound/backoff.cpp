/*
 * Maps a count of failed tries to the wait before the next; counts of 1 or less, zero and
 * negatives included, get one minute.
 */
#include "internal/outbound/backoff.h"

namespace outbound {

std::chrono::seconds Backoff(int64_t attempt) {
  using namespace std::chrono;
  if (attempt <= 1) return minutes(1);
  switch (attempt) {
    case 2:
      return minutes(5);
    case 3:
      return minutes(30);
    case 4:
      return hours(2);
    case 5:
      return hours(6);
    default:
      return hours(24);
  }
}

}  // namespace outbound
