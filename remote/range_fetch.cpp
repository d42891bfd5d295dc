/*
 * Fetches many byte ranges of one stored object at once through libcurl's multi interface.
 * Requests are checked and merged into groups, and each group gets one transfer. A loop drives all
 * transfers and slices each finished group's bytes back into its requests. Retryable failures wait
 * out a doubling back-off and then start again. Any other failure, or one past the attempt limit,
 * throws. MultiHandle tracks attached easy handles so that no handle stays attached when the multi
 * handle is cleaned up.
 */
#include "remote/range_fetch.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>

#include "remote/range_request.h"

namespace velmorin {
namespace {

using Clock = std::chrono::steady_clock;

// Owns the multi handle and detaches the easy handles still attached to it.
class MultiHandle {
 public:
  MultiHandle() : multi_(curl_multi_init()) {
    if (!multi_) throw std::bad_alloc();
    // Caps the connections across all transfers of one fetch at 8.
    curl_multi_setopt(multi_, CURLMOPT_MAX_TOTAL_CONNECTIONS, 8L);
  }
  ~MultiHandle() {
    // Handles still attached, for instance after a throw, are detached before cleanup.
    for (CURL* easy : attached_) curl_multi_remove_handle(multi_, easy);
    curl_multi_cleanup(multi_);
  }
  MultiHandle(const MultiHandle&) = delete;
  MultiHandle& operator=(const MultiHandle&) = delete;

  void add(CURL* easy) {
    attached_.push_back(easy);
    curl_multi_add_handle(multi_, easy);
  }
  void remove(CURL* easy) {
    curl_multi_remove_handle(multi_, easy);
    std::erase(attached_, easy);
  }
  CURLM* get() const { return multi_; }

 private:
  CURLM* multi_;
  std::vector<CURL*> attached_;
};

struct GroupTransfer {
  explicit GroupTransfer(RangeGroup g) : group(std::move(g)), transfer(group.start, group.end) {}
  RangeGroup group;
  RangeTransfer transfer;
  int attempts = 0;
  Clock::time_point retry_at{};
  bool waiting = false;  // for its back-off to pass
};

std::string bytes_text(const RangeGroup& group) {
  // The end is printed inclusively: a group [1000, 2000) reads "bytes 1000-1999".
  return "bytes " + std::to_string(group.start) + "-" + std::to_string(group.end - 1);
}

void check_request(const S3Location& location, const TileRangeRequest& r) {
  // A negative offset or count is rejected before merging. tile_index serves only in the message.
  if (r.offset < 0 || r.byte_count < 0) {
    throw std::runtime_error("Read failed: " + location.path + " (block " +
                             std::to_string(r.tile_index) + "): invalid byte range");
  }
}

}  // namespace

void init_transfers() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      throw std::runtime_error("libcurl initialisation failed");
    }
  });
}

void fetch_tile_ranges(const S3Location& location, std::vector<TileRangeRequest>& requests,
                       const FetchLimits& limits) {
  for (TileRangeRequest& r : requests) {
    check_request(location, r);
    // Outputs are reset so that nothing from an earlier call survives.
    r.data.clear();
    r.failed = 0;
  }
  std::vector<RangeGroup> groups = merge_ranges(requests);
  // When every request has 0 bytes there are no groups, and libcurl is never set up.
  if (groups.empty()) return;
  init_transfers();

  // Finished handles are matched back by their RangeTransfer's address, so each GroupTransfer sits
  // behind a unique_ptr and never moves as the vector grows.
  std::vector<std::unique_ptr<GroupTransfer>> transfers;
  for (RangeGroup& group : groups) {
    transfers.push_back(std::make_unique<GroupTransfer>(std::move(group)));
  }
  MultiHandle multi;  // declared after the transfers: detaches them before they go
  auto start_attempt = [&](GroupTransfer& t) {
    ++t.attempts;
    t.waiting = false;
    const RangeRequest request =
        build_range_request(location, t.group.start, t.group.end, std::time(nullptr));
    multi.add(t.transfer.prepare(request, limits.transfer));
  };
  for (auto& t : transfers) start_attempt(*t);

  std::size_t finished = 0;
  while (finished < transfers.size()) {
    int running = 0;
    curl_multi_perform(multi.get(), &running);
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      RangeTransfer* done = nullptr;
      curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &done);
      const CURLcode result = message->data.result;
      // The handle is detached before its outcome is read, so a retry can attach it again.
      multi.remove(message->easy_handle);
      GroupTransfer& t = **std::find_if(transfers.begin(), transfers.end(),
                                        [&](const auto& g) { return &g->transfer == done; });
      const TransferOutcome outcome = t.transfer.outcome(result);
      if (outcome.ok) {
        slice_group(t.group, t.transfer.received(), requests);
        ++finished;
      } else if (outcome.retryable && t.attempts < limits.attempts) {
        t.waiting = true;
        // The back-off doubles with each attempt: with 200 ms, a retry after attempt 1 waits 200
        // ms and one after attempt 2 waits 400 ms.
        t.retry_at = Clock::now() + std::chrono::milliseconds(limits.backoff_ms
                                                              << (t.attempts - 1));
      } else {
        // The throw leaves the other transfers running. MultiHandle's destructor, which runs
        // first, detaches them.
        throw std::runtime_error("Read failed: " + location.path + " (" + bytes_text(t.group) +
                                 "): " + outcome.reason);
      }
    }
    if (finished == transfers.size()) break;

    // The wait lasts at most 50 ms so that due retries are noticed. It drops to 0 when a retry has
    // just started, so the next perform runs at once.
    long wait_ms = 50;
    const Clock::time_point now = Clock::now();
    for (auto& t : transfers) {
      if (!t->waiting) continue;
      if (t->retry_at <= now) {
        start_attempt(*t);
        wait_ms = 0;
      } else {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(t->retry_at - now).count();
        // The +1 makes up for the milliseconds lost when the duration is truncated, so the wait
        // does not end just before retry_at.
        wait_ms = std::min<long>(wait_ms, left + 1);
      }
    }
    // curl_multi_wait also returns early when a socket becomes active.
    curl_multi_wait(multi.get(), nullptr, 0, static_cast<int>(wait_ms), nullptr);
  }
}

}  // namespace velmorin
