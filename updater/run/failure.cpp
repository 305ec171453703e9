/*
 * Builds the English text for a Failure: the phase it struck in, a colon, then the details its
 * kind calls for. The public function switches on the kind and hands the longer cases to helpers
 * that append to the same string, so the pieces appear in call order. Which fields are read
 * depends on the kind, so code that reports a failure has to fill in the ones its kind prints.
 */
#include "run/failure.h"

#include "image/offer.h"

namespace pelmora {
namespace {

const char* describe(Failure::Phase phase) {
  using P = Failure::Phase;
  switch (phase) {
    case P::Check:
      return "version query";
    case P::Offer:
      return "offer query";
    case P::SizeProbe:
      return "size query";
    case P::Download:
      return "download";
    case P::Write:
      return "writing the file";
    case P::Verify:
      return "verifying the file";
    case P::Replace:
      return "replacing Pelmora.exe";
    case P::Run:
      return "update run";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so a compiler can
  // warn about a phase added without a text.
  return "update run";
}

// Adds nothing when no system error is recorded, so callers needn't test first. A call "rename"
// with code 13 and text "Permission denied" gives " (rename: 13 Permission denied)".
void appendOs(std::string& text, const OsError& os) {
  if (!os) return;
  text += " (";
  text += os.call;
  text += ": " + std::to_string(os.code);
  if (!os.text.empty()) text += ' ' + os.text;
  text += ')';
}

void appendHttp(std::string& text, const Failure& f) {
  // Qualified, so that lookup goes to the overloads of pelmora itself and not to those of this
  // unnamed namespace.
  text += pelmora::describe(f.http);
  if (!f.net.proxy.empty()) text += " at the " + f.net.proxy;
  if (!f.net.statusLine.empty()) text += ": " + f.net.statusLine;
  if (!f.net.proxyStatus.empty()) text += "; the proxy said " + f.net.proxyStatus;
  // Whether credentials went out tells two cases apart: wrong ones, or none set up.
  if (f.http == HttpError::ProxyAuth)
    text += f.net.proxyCredentialsSent ? "; it refused the credentials sent"
                                       : "; no credentials were sent (none are set for it)";
  appendOs(text, f.net.os);
  const net::TlsDetail& tls = f.net.tls;
  if (tls.verifyResult != 0)
    text += "; certificate verification error " + std::to_string(tls.verifyResult) + ": " +
            tls.verifyText;
  if (!tls.peerSubject.empty()) text += "; server certificate " + tls.peerSubject;
  if (!tls.library.empty()) text += "; TLS: " + tls.library;
  if (!f.net.exception.empty()) text += "; " + f.net.exception;
}

const char* describe(TempFile::Placed placed) {
  switch (placed) {
    case TempFile::Placed::Ok:
      return "placed";
    case TempFile::Placed::NotOurs:
      return "the temporary file was no longer the one written";
    case TempFile::Placed::Failed:
      return "the rename failed";
  }
  return "the rename failed";
}

// The clock is printed beside both dates so that a reader can tell a stale offer from a computer
// whose time is wrong.
std::string datesText(const Failure::OfferDates& dates) {
  return "issued " + offerTime(dates.issued) + ", expires " + offerTime(dates.expires) +
         ", this computer's clock " + offerTime(dates.clock);
}

// The meaning of `what` and `expected` changes with the fault: the product, version or digest
// found, and the one it was compared with. For a malformed offer, `what` is an optional detail.
void appendOffer(std::string& text, const Failure& f) {
  using F = Failure::OfferFault;
  switch (f.offer) {
    case F::None:
      text += "the offer was refused";
      return;
    case F::Malformed:
      text += "the reply is not an offer";
      if (!f.what.empty()) text += ": " + f.what;
      return;
    case F::Unsigned:
      text += "the offer is not signed by this build's offer key";
      return;
    case F::OtherProduct:
      text += "the offer is for \"" + f.what + "\", not " + f.expected;
      return;
    case F::OtherVersion:
      text += "the offer is for version " + f.what + ", the version query's reply is " +
              f.expected;
      return;
    case F::Expired:
      text += "nothing newer is offered and the offer has expired: " + datesText(f.dates);
      return;
    case F::IssuedAhead:
      text += "nothing newer is offered and the offer is issued more than 24 hours ahead of "
              "this computer's clock: " +
              datesText(f.dates);
      return;
    case F::Length:
      // A negative length stands for none announced: -1 against an offer of 5000 reads "the reply
      // announced no length, the offer says 5000".
      text += f.announced < 0 ? std::string("the reply announced no length")
                              : "the reply announced " + std::to_string(f.announced) + " bytes";
      text += ", the offer says " + std::to_string(f.size);
      return;
    case F::Digest:
      // An empty `what` means there is no digest to show, so the offer's is left out too.
      if (f.what.empty())
        text += "the file's SHA-256 could not be taken";
      else
        text += "the file's SHA-256 is " + f.what + ", the offer's " + f.expected;
      return;
  }
}

}  // namespace

// resultLine and DownloadSink::refusal print this text. A size failure while downloading, with
// 1000 announced and 1200 found, reads "download: the reply announced 1000 bytes, the file's own
// headers say 1200".
std::string describe(const Failure& f) {
  using K = Failure::Kind;
  std::string text = describe(f.phase);
  text += ": ";
  switch (f.kind) {
    case K::Http:
      appendHttp(text, f);
      break;
    case K::Version:
      // In the check phase `what` is added after a fixed sentence; in other phases it replaces the
      // sentence, so it must then read as a full statement.
      if (f.phase == Failure::Phase::Check)
        text += "the reply is not a version" + (f.what.empty() ? "" : ": " + f.what);
      else
        text += f.what.empty() ? "the file is not the version offered" : f.what;
      break;
    case K::Signature:
      text += pelmora::describe(f.signature.result);
      if (!f.signature.signer.empty()) text += "; signer " + f.signature.signer;
      if (!f.signature.chainError.empty()) text += "; chain: " + f.signature.chainError;
      break;
    case K::Size:
      text += "the reply announced " + std::to_string(f.announced) +
              " bytes, the file's own headers say " + std::to_string(f.size);
      break;
    case K::NoSpace:
      text += "not enough free space: " + std::to_string(f.freeSpace) + " bytes free, " +
              std::to_string(f.needed) + " needed";
      break;
    case K::Disk:
      text += "the temporary file could not be made, written or read";
      appendOs(text, f.os);
      break;
    case K::Placed:
      // With no outcome recorded, the text falls back to the failed rename.
      text += describe(f.placed.value_or(TempFile::Placed::Failed));
      appendOs(text, f.os);
      break;
    case K::Offer:
      appendOffer(text, f);
      break;
    case K::Exception:
      text += f.what.empty() ? "an unknown exception" : "exception: " + f.what;
      break;
    case K::TurnedOff:
      text += "updating is turned off by the administrator's policy; nothing was asked";
      break;
  }
  return text;
}

}  // namespace pelmora
