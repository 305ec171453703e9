// Why the update run did not bring the program up to date, kept whole for a log: the step
// that failed, what kind of failure it was, and the precise cause each layer could tell (the
// system's error, TLS's verdict on the server's certificate, the signature check's verdict
// and signer, the free space). The window shows none of it: its texts stay as they are.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "image/authenticode.h"
#include "net/httpclient.h"
#include "system/oserror.h"
#include "system/tempfile.h"

namespace pelmora {

struct Failure {
  // Where in the run.
  enum class Phase {
    Check,      // the version query
    SizeProbe,  // the HEAD of the executable
    Download,   // the executable's body on its way to the temporary file
    Write,      // the temporary file flushed and given its permissions
    Verify,     // the signature and the version of the file
    Replace,    // the file put in the main program's place
    Run,        // anywhere else: an exception that ended the run
  };
  // What failed; each names the fields below that tell more.
  enum class Kind {
    Http,       // the HTTP client: `http`, with `net`
    Version,    // a version reply that is no version (its start in `what`), or a file not of the
                // version offered, not newer or not Pelmora (which, in `what`)
    Signature,  // the signature check refused the file: `signature`
    Size,       // the file's own size differs from the announced one: `announced`, `size`
    NoSpace,    // less free space than the file needs: `freeSpace`, `needed`
    Disk,       // the temporary file could not be made, written or read back: `os`
    Placed,     // the temporary file could not take the main program's place: `placed`, `os`
    Exception,  // an exception ended the run: `what`
    TurnedOff,  // the administrator's policy turned updating off: nothing was asked
  };

  Phase phase = Phase::Run;
  Kind kind = Kind::Exception;
  HttpError http = HttpError::None;
  HttpDetail net{};
  SignatureDetail signature{};
  std::int64_t announced = -1;
  std::uint64_t size = 0;
  std::uint64_t freeSpace = 0;
  std::uint64_t needed = 0;
  OsError os{};
  std::optional<TempFile::Placed> placed{};
  std::string what{};
};

// The whole of `failure` in one line of English for the log: the step, what failed, and
// every cause known ("download: nothing received within the read limit", "replace: the rename
// failed (rename: 13 Permission denied)").
std::string describe(const Failure& failure);

}  // namespace pelmora
