// The signature check on Windows, built against OpenSSL cross-compiled for mingw, over a real
// executable signed on the build machine by tests/win/sign-fixtures.sh.
#include <doctest/doctest.h>

#include <ctime>

#include "image/authenticode.h"
#include "system/readonlyfile.h"
#include "winsupport.h"

using pelmora::SignatureCheck;
using pelmora::TrustSettings;
using pelmora::testing::fixturesFolder;
using pelmora::testing::readFile;

namespace {

// The fields go in the order publisher name, then anchor PEM; the last test case relies on the
// same order.
TrustSettings fixtureTrust() {
  return {"Pelmora Test Publisher", readFile(fixturesFolder() / L"root.pem")};
}

}  // namespace

TEST_CASE("signed, unsigned, foreign and spoiled executables") {
  const TrustSettings trust = fixtureTrust();
  // Stops here if root.pem gave nothing, since an empty anchor makes even good.exe answer
  // NoTrustAnchor and the rows would fail for the wrong reason.
  REQUIRE(!trust.anchorPem.empty());
  struct Row {
    std::filesystem::path file;
    SignatureCheck expected;
  };
  const auto fixtures = fixturesFolder();
  // Each row expects its own exact result, not just a refusal. The third puts a good.exe under a
  // folder with a space and non-ASCII letters, to exercise the path handling.
  const Row rows[] = {
      {fixtures / L"good.exe", SignatureCheck::Ok},
      {fixtures / L"timestamped.exe", SignatureCheck::Ok},
      {fixtures / L"发布 1.0" / L"good.exe", SignatureCheck::Ok},
      {fixtures / L"unsigned.exe", SignatureCheck::Unsigned},
      {fixtures / L"other-publisher.exe", SignatureCheck::WrongPublisher},
      {fixtures / L"rogue-root.exe", SignatureCheck::UntrustedChain},
      {fixtures / L"tampered.exe", SignatureCheck::HashMismatch},
      {fixtures / L"缺少.exe", SignatureCheck::ReadError},
  };
  for (const Row& row : rows) {
    const std::string name = pelmora::testing::utf8(row.file);
    CAPTURE(name);
    const SignatureCheck result = pelmora::verifyFile(row.file, trust);
    const char* description = pelmora::describe(result);
    CAPTURE(description);
    CHECK(result == row.expected);
    // The same answer for the bytes in memory, as the updater checks its download.
    const pelmora::ReadOnlyFile file(row.file);
    // A file that can't be opened, as the ReadError row expects, has no bytes to compare.
    if (!file.ok()) continue;
    const auto bytes = file.reader().bytes(0, static_cast<std::size_t>(file.size()));
    REQUIRE(bytes.has_value());
    // Compared with result, not row.expected, so a failure here means the file and memory checks
    // disagree.
    CHECK(pelmora::verifyAuthenticode(*bytes, trust, std::time(nullptr)) == result);
  }
}

TEST_CASE("without an anchor or a publisher nothing verifies") {
  const TrustSettings trust = fixtureTrust();
  const auto good = fixturesFolder() / L"good.exe";
  // Each call blanks one setting and keeps the other, with a file that gives Ok under both.
  CHECK(pelmora::verifyFile(good, {trust.publisherName, ""}) == SignatureCheck::NoTrustAnchor);
  CHECK(pelmora::verifyFile(good, {"", trust.anchorPem}) == SignatureCheck::NoTrustAnchor);
}
