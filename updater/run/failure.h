// Why the update run did not bring the program up to date, kept whole for a log: the step
// that failed, what kind of failure it was, and the precise cause each layer could tell (the
// system's error, TLS's verdict on the server's certificate, the signature check's verdict
// and signer, the free space, where the signed offer and the server disagree). The window shows
// none of it: its texts stay as they are.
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
    Offer,      // the signed offer, fetched and checked right after it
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
    Offer,      // the signed offer refused, or the server not serving what it names: `offer`
    Exception,  // an exception ended the run: `what`
    TurnedOff,  // the administrator's policy turned updating off: nothing was asked
  };

  // Why the offer was refused, or how the server departs from it.
  enum class OfferFault {
    None,
    Malformed,     // the reply is not an offer: the parser's reason in `what`
    Unsigned,      // not signed by the build's offer key
    OtherProduct,  // names another program: its name in `what`, ours in `expected`
    OtherVersion,  // names another version than the version query's: `what`, `expected`
    Expired,       // nothing newer is offered, and the claim has run out: `dates`
    IssuedAhead,   // nothing newer is offered, and it is issued too far ahead: `dates`
    Length,        // the size query's Content-Length (`announced`, -1: none) isn't its `size`
    Digest,        // the file's SHA-256 (`what`, empty: not taken) isn't its (`expected`)
  };
  // The offer's dates and this computer's clock, in seconds since 1970 UTC.
  struct OfferDates {
    std::int64_t issued = 0;
    std::int64_t expires = 0;
    std::int64_t clock = 0;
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
  OfferFault offer = OfferFault::None;
  std::string expected{};
  OfferDates dates{};
};

// The whole of `failure` in one line of English for the log: the step, what failed, and
// every cause known ("download: nothing received within the read limit", "replace: the rename
// failed (rename: 13 Permission denied)").
std::string describe(const Failure& failure);

}  // namespace pelmora
