// Saves the records of saved_record.hpp in the home directory named by OZK_HOME, forever:
// from one past the stored record's sequence number (consecutive_failures) on. The
// durability test kills it at random moments.

#include "common/settings.hpp"
#include "saved_record.hpp"

int main() {
  for (std::uint32_t sequence = ozk::load_sync_settings().consecutive_failures + 1;; ++sequence) {
    if (!ozk::save_sync_settings(ozk::test::saved_record(sequence)))
      return 1;
  }
}
