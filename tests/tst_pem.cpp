// The one PEM loader behind both trusts (the publisher's anchors, the pinned HTTPS
// certificates): what a trust text may hold, and its cap.
#include <QTest>

#include <openssl/x509_vfy.h>

#include <memory>
#include <string>

#include "base/opensslptr.h"
#include "base/pem.h"
#include "tlsfixtures.h"

using pelmora::kMaxPemCertificates;
using pelmora::testing::TlsPki;

// Each row's text gets the test CA's real PEM in place of "CA", goes through addPemCertificates
// into a fresh, empty X509_STORE, and the return value is compared: the number of certificates
// added, or -1 for a refusal. initTestCase has to make the CA first.
class TestPem : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    pki_ = std::make_unique<TlsPki>();
    QVERIFY2(pki_->ok(), pki_->error().c_str());
  }

  void load_data() {
    QTest::addColumn<QByteArray>("pem");  // "CA" stands for the test CA's certificate
    QTest::addColumn<int>("count");
    const auto times = [](int n) { return QByteArray("CA").repeated(n); };
    QTest::newRow("one certificate") << QByteArray("CA") << 1;
    QTest::newRow("text around the blocks") << QByteArray("# pinned\nCA\ntrailing words\n") << 1;
    QTest::newRow("as many as the cap") << times(kMaxPemCertificates) << kMaxPemCertificates;
    // One certificate too many refuses the text as a whole; the result isn't the count up to the
    // cap.
    QTest::newRow("one past the cap") << times(kMaxPemCertificates + 1) << -1;
    // No certificate at all is a refusal, not a count of 0, so an empty text can't pass for a
    // valid set.
    QTest::newRow("empty") << QByteArray() << -1;
    QTest::newRow("no PEM block") << QByteArray("no PEM here") << -1;
    QTest::newRow("broken block after a good one")
        << QByteArray("CA-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n")
        << -1;
  }
  void load() {
    QFETCH(QByteArray, pem);
    QFETCH(int, count);
    const std::string text =
        pem.replace("CA", QByteArray::fromStdString(pki_->caPem())).toStdString();
    const pelmora::X509StorePtr store(X509_STORE_new());
    QVERIFY(store);
    QCOMPARE(pelmora::addPemCertificates(store.get(), text), count);
  }

 private:
  std::unique_ptr<TlsPki> pki_;
};

QTEST_GUILESS_MAIN(TestPem)
#include "tst_pem.moc"
