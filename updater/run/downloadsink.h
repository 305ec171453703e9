// The download on its way to disk: every block goes through the image hash and into the
// temporary file as it arrives (each taken on a thread of its own, through a bounded queue), so
// that nothing but the file's own pages and those queues ever holds the body. A disk that
// stalls makes the sink wait for room in short slices, the window kept live between them.
// What can't fit is refused as soon as its size is known, rather than filling the disk and
// failing at the end: at the announced length, and again once the file's own headers tell
// where it ends, which a body of unknown length (chunked) can't hide.
//
// After a cut, the next request asks for the rest only when the first reply named a strong
// validator and its length and took byte ranges; the rest is taken only when it is exactly
// what follows of the same representation. Anything else starts over from the first byte, the
// file emptied and the hashes begun again, so they never hold bytes of different files.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "image/authenticode.h"
#include "net/httpclient.h"
#include "run/failure.h"
#include "run/filedigest.h"
#include "system/tempfile.h"

namespace pelmora {

class DownloadSink : public BodySink {
 public:
  using FreeSpace = std::function<std::optional<std::uintmax_t>()>;
  // Keeps the window live while the disk catches up; false once the run was cancelled.
  using KeepLive = std::function<bool()>;
  DownloadSink(TempFile& file, AuthenticodeStream& check, const HttpClient& client,
               FreeSpace freeSpace, KeepLive keepLive = {})
      : file_(file),
        check_(check),
        client_(client),
        freeSpace_(std::move(freeSpace)),
        keepLive_(std::move(keepLive)) {}

  // A digest that follows the file, to be begun again whenever the file is; null: none.
  void restartWithFile(FileDigest* digest) { digest_ = digest; }

  // Before each request: what it asks for (nothing: the whole body). What is kept goes on
  // with the rest where the server can send it; otherwise the file and the check start over
  // (false when the file can't be emptied).
  bool prepare();
  const std::optional<HttpResume>& resume() const { return resume_; }
  // The reply to a resumed request was not the rest of the same file: ask for all of it.
  bool startOver() const { return startOver_; }

  bool begin(std::int64_t announced) override;
  bool write(std::span<const char> bytes) override;

  // The whole file is here, as far as its first reply's length tells (a rest sent chunked
  // can end early without the transfer failing).
  bool whole() const {
    return announced_ <= 0 || written_ == static_cast<std::uint64_t>(announced_);
  }
  std::optional<std::uintmax_t> freeSpace() const { return freeSpace_(); }
  // Why the sink refused the body, once it has; the transfer can't go on after that.
  const std::optional<Failure>& failure() const { return failure_; }
  // Why it refused the reply's body, for the request's line of the log; empty when it didn't.
  std::string refusal() const;

 private:
  void noteRepresentation(const HttpReplyInfo& reply, std::int64_t announced);
  bool restart();
  bool fits(std::uint64_t bytes);
  bool fail(Failure why);

  TempFile& file_;
  AuthenticodeStream& check_;
  FileDigest* digest_ = nullptr;
  const HttpClient& client_;
  FreeSpace freeSpace_;
  KeepLive keepLive_;
  std::int64_t announced_ = -1;       // the whole file's length as the first reply announced it
  std::uint64_t written_ = 0;         // bytes in the file so far
  bool sized_ = false;                // the file's own size has been checked
  std::string validator_;             // of the whole file's last reply
  bool resumable_ = false;            // ... which allows asking for a rest
  std::optional<HttpResume> resume_;  // what the request under way asks for
  bool startOver_ = false;
  std::optional<Failure> failure_;
};

}  // namespace pelmora
