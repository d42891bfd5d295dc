// One ranged GET of a merged range through a libcurl easy handle: the
// handle's options, the receive buffer and the judgement of the response.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <string>
#include <vector>

#include "remote/range_request.h"

namespace velmorin {

struct TransferLimits {
  long connect_timeout_s = 10;
  long low_speed_limit = 1024;  // bytes per second ...
  long low_speed_time_s = 30;   // ... for this long aborts the transfer
};

struct TransferOutcome {
  bool ok = false;
  bool retryable = false;  // connection error, 5xx, stall or body cut short
  std::string reason;      // "HTTP <status> <reason>" or libcurl's message
};

class RangeTransfer {
 public:
  RangeTransfer(std::int64_t start, std::int64_t end);
  ~RangeTransfer();
  RangeTransfer(const RangeTransfer&) = delete;
  RangeTransfer& operator=(const RangeTransfer&) = delete;

  // A fresh easy handle for one attempt; the previous attempt's is dropped.
  CURL* prepare(const RangeRequest& request, const TransferLimits& limits);
  // After libcurl reports the transfer done with `result`.
  TransferOutcome outcome(CURLcode result) const;
  // The range's bytes, from start on; complete when outcome() is ok.
  const std::vector<std::uint8_t>& received() const { return received_; }

  // libcurl callbacks; `target` is the RangeTransfer.
  friend std::size_t append_body_bytes(char* bytes, std::size_t size, std::size_t count,
                                       void* target);
  friend std::size_t read_header_line(char* bytes, std::size_t size, std::size_t count,
                                      void* target);

 private:
  void release();
  bool wanted_status() const { return status_ == 200 || status_ == 206; }
  bool complete() const;
  std::size_t take_body(const char* bytes, std::size_t size);

  std::int64_t start_;
  std::int64_t end_;
  CURL* easy_ = nullptr;
  curl_slist* headers_ = nullptr;
  char error_[CURL_ERROR_SIZE] = {};
  long status_ = 0;
  std::string reason_phrase_;
  std::string content_range_;
  bool body_started_ = false;
  bool range_mismatch_ = false;
  std::int64_t body_position_ = 0;  // bytes of the body seen so far
  std::int64_t skip_ = 0;           // body bytes before the range's first byte
  std::vector<std::uint8_t> received_;
};

}  // namespace velmorin
