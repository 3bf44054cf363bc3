// The pairing code end to end: the model's QR images read back with a real QR reader (zbar),
// the relay code uploaded to a relay of our own, and a phone joining both halves of one code.

#include <gtest/gtest.h>

#include <QUrl>
#include <QUrlQuery>

#include <memory>

#include "model/base64.h"
#include "remote/crypto.h"
#include "remote/pairing_qr_image.h"
#include "remote/remote_approval_model.h"
#include "support/event_loop_wait.h"
#include "support/manual_clock.h"
#include "support/manual_scheduler.h"
#include "support/phone_simulator.h"
#include "support/qr_reader.h"
#include "support/test_relay.h"

namespace zembrol {
namespace {

using namespace std::chrono_literals;
using testing::processEventsUntil;
using testing::scanQR;

TEST(PairingQRImageTest, AReaderGetsEveryLinkBackByteForByte) {
  const RemotePairing pairing{"6F1C2D3E-4A5B-4C6D-8E7F-901A2B3C4D5E", RemoteBytes(32, 0xFB)};
  const std::string version1 = pairingURL(pairing);
  RotatingPairHalf half{RotatingPairHalf::Role::b, 7, RemoteBytes(32, 0x3E),
                        "https://relay.example.test:8443/r"};
  const std::string version4 = halfURL(half);
  for (const std::string& link : {version1, version4}) {
    SCOPED_TRACE(link);
    const QImage image = makeQRImage(link);
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.width(), image.height());
    EXPECT_EQ(image.width() % kQRPixelsPerModule, 0);
    EXPECT_EQ(scanQR(image), std::vector<std::string>{link});
    EXPECT_EQ(makeQRImage(link).size(), image.size());  // the same text, the same size
  }
  EXPECT_GE(makeQRImage(version4 + "&padding=" + std::string(200, 'x')).width(),
            makeQRImage(version4).width());
  // No code holds this much.
  EXPECT_TRUE(makeQRImage(std::string(8000, 'x')).isNull());
}

// A phone that scanned both halves of one code: it joins the shares, fetches the sealed
// pairing from the relay and opens it.
std::optional<RemotePairing> joinAndFetch(const testing::TestRelay& relay, const std::string& a,
                                          const std::string& b) {
  const auto share = [](const std::string& link, const char* half) {
    const QUrlQuery query(QUrl(QString::fromStdString(link)));
    EXPECT_EQ(query.queryItemValue("half"), half);
    const QByteArray bytes =
        QByteArray::fromBase64(query.queryItemValue("r").toLatin1(),
                               QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    return std::make_pair(RemoteBytes(bytes.begin(), bytes.end()),
                          query.queryItemValue("seq").toStdString());
  };
  const auto [shareA, seqA] = share(a, "a");
  const auto [shareB, seqB] = share(b, "b");
  if (seqA != seqB) return std::nullopt;
  const RemoteBytes secret = xorBytes(shareA, shareB);
  const std::string channel = RemoteCrypto::pairChannel(secret);
  const auto slot = relay.pairSlot(channel);
  if (!slot) return std::nullopt;
  const auto sealed = base64::decode((*slot)["payload"].get<std::string>());
  if (!sealed) return std::nullopt;
  return RemoteCrypto::open<RemotePairing>(*sealed, RemoteCrypto::pairSealKey(secret),
                                           "pair:" + channel);
}

TEST(PairingCodeRelayTest, APhoneScanningBothHalvesOfOneCodeFindsItsPairing) {
  testing::TestRelay relay;
  testing::ManualClock clock;
  testing::ManualScheduler scheduler(clock);
  RemoteDeviceStorage storage{[] { return std::vector<RemoteDevice>{}; },
                              [](const std::vector<RemoteDevice>&) { return true; },
                              {},
                              {},
                              {}};
  RemoteApprovalModel model(storage, scheduler, clock);  // the relay's own client calls
  model.relayURL = [&] { return std::optional<std::string>(relay.url()); };

  const auto device = model.addDevice(RemotePlatform::android, std::nullopt);
  ASSERT_TRUE(device);
  EXPECT_TRUE(model.isPreparingCode());
  // The relay is asked to answer before the keyring keeps the phone, which is then listed.
  ASSERT_TRUE(processEventsUntil([&] { return model.device(device->pairing.id) != nullptr; }));
  scheduler.runPending();
  ASSERT_TRUE(processEventsUntil([&] { return !model.isPreparingCode(); }));
  ASSERT_TRUE(model.shownDeviceID());
  const auto a = scanQR(model.qrImage());
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0], *model.shownLink());
  EXPECT_NE(a[0].find("relay="), std::string::npos);  // not the built-in relay
  scheduler.advance(500ms);
  const auto b = scanQR(model.qrImage());
  ASSERT_EQ(b.size(), 1u);

  const auto pairing = joinAndFetch(relay, a[0], b[0]);
  ASSERT_TRUE(pairing);
  EXPECT_EQ(*pairing, device->pairing);
  // With it the phone enrolls its own keys.
  const testing::PhoneSimulator phone(*pairing);
  EXPECT_TRUE(model.requestEnrollment(pairing->id, phone.keys(), "Pixel", RemoteDate(clock.now())));

  // Hiding the code withdraws it from the relay.
  const std::string channel = RemoteCrypto::pairChannel(model.shownOneTime()->secret);
  model.stopShowingCode();
  ASSERT_TRUE(processEventsUntil([&] { return !relay.pairSlot(channel); }));
}

TEST(PairingCodeRelayTest, ARefusingRelayLeavesItsStatusInTheProblemText) {
  testing::TestRelay relay;
  // Refused twice: the check that the relay answers before the keyring is asked, then the upload.
  relay.fail(testing::TestRelay::Route::pair, testing::TestRelay::Fault::status, 2, 429);
  testing::ManualClock clock;
  testing::ManualScheduler scheduler(clock);
  RemoteDeviceStorage storage{[] { return std::vector<RemoteDevice>{}; },
                              [](const std::vector<RemoteDevice>&) { return true; },
                              {},
                              {},
                              {}};
  RemoteApprovalModel model(storage, scheduler, clock);
  model.relayURL = [&] { return std::optional<std::string>(relay.url()); };
  ASSERT_TRUE(model.addDevice(RemotePlatform::android, std::nullopt));
  ASSERT_TRUE(processEventsUntil([&] { return !model.devices().empty(); }));
  scheduler.runPending();
  ASSERT_TRUE(processEventsUntil([&] { return model.pairingProblem().has_value(); }));
  EXPECT_EQ(*model.pairingProblem(),
            "The server refused the code (error 429). Wait a minute and show the code again.");
  EXPECT_FALSE(model.shownDeviceID());
}

}  // namespace
}  // namespace zembrol
