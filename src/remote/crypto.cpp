// Every OpenSSL call of the remote subsystem. Each handle is owned by a unique_ptr with its
// own free function; each failure names its step and carries OpenSSL's reason text (never a
// key or a plaintext).
#include "remote/crypto.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include "model/base64.h"
#include "remote/remote_constants.h"

namespace zembrol::RemoteCrypto {
namespace {

// Takes the free function as a template argument, so the deleter holds no state and the unique_ptr
// stays the size of a plain pointer.
template <auto Fn>
struct Deleter {
  void operator()(auto* p) const { Fn(p); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX_free>>;
using Kdf = std::unique_ptr<EVP_KDF, Deleter<EVP_KDF_free>>;
using KdfCtx = std::unique_ptr<EVP_KDF_CTX, Deleter<EVP_KDF_CTX_free>>;
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>>;

// OpenSSL's reason for the last failure, and an empty error queue for the next call.
std::string lastOpenSslError() {
  // Takes the newest entry of the queue; the older ones are dropped with it by the clear.
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return {};
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// For use right after a refused OpenSSL call, whose reason it takes from the error queue. The
// checks of lengths throw Error directly, as OpenSSL has no reason to add there.
[[noreturn]] void fail(Failure failure, const char* step) {
  std::string what = step;
  if (const std::string reason = lastOpenSslError(); !reason.empty()) what += " (" + reason + ")";
  throw Error(failure, what);
}

// A derivation, digest or random draw that OpenSSL refuses: out of memory or a broken library.
[[noreturn]] void failInternal(const char* step) {
  // Throws a plain runtime_error, so a handler for Error alone does not catch it.
  std::string what = std::string("remote crypto: ") + step;
  if (const std::string reason = lastOpenSslError(); !reason.empty()) what += " (" + reason + ")";
  throw std::runtime_error(what);
}

// OpenSSL's cipher calls take lengths as int. A size above 2147483647 would change its value in
// the cast, so it is refused beforehand.
bool fitsInt(std::size_t n) { return n <= static_cast<std::size_t>(INT_MAX); }

const char* failureName(Failure failure) {
  switch (failure) {
    case Failure::badKey:
      return "badKey";
    case Failure::authenticationFailed:
      return "authenticationFailed";
  }
  return "unknown";
}

// Builds the box as nonce, ciphertext, tag, which is the layout openBytes() cuts apart. It is 28
// bytes longer than the plaintext: 5 bytes of text give a box of 33. `aad` is authenticated but
// not stored, so the opener must supply the same bytes.
Bytes seal(ByteView plain, ByteView key, std::string_view aad, const Nonce& nonce) {
  if (key.size() != kKeyBytes) throw Error(Failure::badKey, "seal key length");
  if (!fitsInt(plain.size()) || !fitsInt(aad.size()))
    throw Error(Failure::authenticationFailed, "seal input too large");
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) fail(Failure::authenticationFailed, "gcm context");
  // The cipher is chosen first, without key or nonce, because the nonce length has to be set
  // before the nonce itself is handed over.
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1)
    fail(Failure::authenticationFailed, "gcm encrypt init");
  int length = 0;
  // A null output pointer marks the input as additional data. It must go in before any plaintext.
  if (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &length, bytesOf(aad).data(),
                                        static_cast<int>(aad.size())) != 1)
    fail(Failure::authenticationFailed, "gcm aad");

  Bytes box(kNonceBytes + plain.size() + kTagBytes);
  std::copy(nonce.begin(), nonce.end(), box.begin());
  std::uint8_t* out = box.data() + kNonceBytes;
  if (!plain.empty() &&
      EVP_EncryptUpdate(ctx.get(), out, &length, plain.data(), static_cast<int>(plain.size())) != 1)
    fail(Failure::authenticationFailed, "gcm encrypt");
  int finalLength = 0;
  // GCM adds no padding, so the final step writes nothing and any output counts as a failure. It
  // must still run, since the tag can be read only after it.
  if (EVP_EncryptFinal_ex(ctx.get(), out + plain.size(), &finalLength) != 1 || finalLength != 0)
    fail(Failure::authenticationFailed, "gcm encrypt final");
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, out + plain.size()) != 1)
    fail(Failure::authenticationFailed, "gcm get tag");
  return box;
}

// The PUBKEY in `der`, when it is all of `der` and a P-256 EC key.
PKey readP256Key(ByteView der) {
  if (der.empty() || !fitsInt(der.size())) return nullptr;
  // d2i_PUBKEY moves `cursor` past what it parsed, which is what lets the check below compare it
  // with the end of `der`.
  const unsigned char* cursor = der.data();
  PKey key(d2i_PUBKEY(nullptr, &cursor, static_cast<long>(der.size())));
  // d2i_PUBKEY stops after the first structure: trailing bytes would go unnoticed.
  if (!key || cursor != der.data() + der.size() || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC) {
    // The caller gets null, not an exception, so the queue is emptied here; otherwise a later
    // fail() could report this parse error as its own reason.
    ERR_clear_error();
    return nullptr;
  }
  // An EC key may lie on another curve, so the group is checked by name; "prime256v1" is OpenSSL's
  // name for P-256.
  char group[64] = {};
  std::size_t groupLength = 0;
  if (EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                     &groupLength) != 1 ||
      std::string_view(group, groupLength) != "prime256v1") {
    ERR_clear_error();
    return nullptr;
  }
  return key;
}

}  // namespace

// The text starts with the failure's name, as in "badKey: seal key length"; the failure is also
// kept as a value, so callers need not parse the text.
Error::Error(Failure failure, const std::string& step)
    : std::runtime_error(std::string(failureName(failure)) + ": " + step), m_failure(failure) {}

// A count of 0 gives an empty result without calling OpenSSL.
Bytes randomBytes(std::size_t count) {
  Bytes out(count);
  if (count > 0 && (!fitsInt(count) || RAND_bytes(out.data(), static_cast<int>(count)) != 1))
    failInternal("random bytes");
  return out;
}

// Draws a new random nonce for each box, because GCM loses its protection when a nonce is repeated
// under the same key. The key is checked before the draw; seal() checks it again for its other
// caller.
Bytes sealBytes(ByteView plain, ByteView key, std::string_view aad) {
  if (key.size() != kKeyBytes) throw Error(Failure::badKey, "seal key length");
  Nonce nonce;
  if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1)
    fail(Failure::authenticationFailed, "gcm nonce");
  return seal(plain, key, aad, nonce);
}

// The caller picks the nonce, so equal inputs give an equal box that can be compared with a known
// one. Never use one nonce for two messages under the same key.
Bytes sealBytesWithNonceForTesting(ByteView plain, ByteView key, std::string_view aad,
                                   const Nonce& nonce) {
  return seal(plain, key, aad, nonce);
}

// Undoes seal() and returns the plaintext only once the tag has matched. A wrong key of the right
// length, different `aad` and a changed box all end in authenticationFailed. A box of exactly 28
// bytes is valid and opens to an empty result.
Bytes openBytes(ByteView box, ByteView key, std::string_view aad) {
  if (key.size() != kKeyBytes) throw Error(Failure::badKey, "open key length");
  if (box.size() < kNonceBytes + kTagBytes)
    throw Error(Failure::authenticationFailed, "box shorter than 28 bytes");
  if (!fitsInt(box.size()) || !fitsInt(aad.size()))
    throw Error(Failure::authenticationFailed, "open input too large");
  // Cannot wrap below zero, since shorter boxes were refused above. A box of 33 bytes leaves 5 of
  // ciphertext between the nonce and the tag.
  const std::size_t cipherLength = box.size() - kNonceBytes - kTagBytes;
  const std::uint8_t* cipher = box.data() + kNonceBytes;
  // The tag is handed to OpenSSL through a non-const pointer; give it a copy.
  std::array<std::uint8_t, kTagBytes> tag;
  std::copy(box.end() - kTagBytes, box.end(), tag.begin());

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) fail(Failure::authenticationFailed, "gcm context");
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), box.data()) != 1)
    fail(Failure::authenticationFailed, "gcm decrypt init");
  int length = 0;
  if (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &length, bytesOf(aad).data(),
                                        static_cast<int>(aad.size())) != 1)
    fail(Failure::authenticationFailed, "gcm aad");
  Bytes plain(cipherLength);
  if (cipherLength > 0 && EVP_DecryptUpdate(ctx.get(), plain.data(), &length, cipher,
                                            static_cast<int>(cipherLength)) != 1)
    fail(Failure::authenticationFailed, "gcm decrypt");
  // The expected tag has to be set before the final step, which is where it is compared.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) != 1)
    fail(Failure::authenticationFailed, "gcm set tag");
  int finalLength = 0;
  std::uint8_t unused[16];
  if (EVP_DecryptFinal_ex(ctx.get(), unused, &finalLength) != 1) {
    // Whatever was decrypted is unauthenticated: wipe it before it goes.
    OPENSSL_cleanse(plain.data(), plain.size());
    fail(Failure::authenticationFailed, "gcm tag");
  }
  return plain;
}

// Turns plain base64 into the URL form: '+' becomes '-', '/' becomes '_', and the padding is
// dropped. The bytes FB FF encode to "+/8=" and come out as "-_8".
std::string base64URL(ByteView bytes) {
  std::string text = base64::encode(bytes.data(), bytes.size());
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '=') continue;
    out += c == '+' ? '-' : c == '/' ? '_' : c;
  }
  return out;
}

Bytes sha256(ByteView data) {
  Bytes digest(32);
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != digest.size())
    failInternal("sha256");
  return digest;
}

// One input key gives separate values for different salts or infos, and the same value each time
// for the same arguments. HKDF with SHA-256 yields at most 255 * 32 = 8160 bytes; a longer request
// fails in the derive step.
Bytes hkdfSha256(ByteView inputKey, ByteView salt, std::string_view info, std::size_t length) {
  Kdf kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) failInternal("hkdf fetch");
  KdfCtx ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) failInternal("hkdf context");
  char digest[] = "SHA256";
  // OSSL_PARAM takes non-const pointers; OpenSSL only reads these.
  auto* keyData = const_cast<std::uint8_t*>(inputKey.data());
  auto* saltData = const_cast<std::uint8_t*>(salt.data());
  auto* infoData = const_cast<char*>(info.data());
  // The entries point at the caller's bytes without copying them, so those must stay alive until
  // the derive call. A size of 0 for the digest name makes OpenSSL measure the string, and the end
  // entry closes the list.
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, keyData, inputKey.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, saltData, salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, infoData, info.size()),
      OSSL_PARAM_construct_end(),
  };
  Bytes out(length);
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) failInternal("hkdf derive");
  return out;
}

// The salt is fixed here, so `info` is what separates the values drawn from one key. 16 bytes
// become 22 characters and 32 bytes become 43, as there is no padding.
std::string derivedToken(ByteView key, std::string_view info, std::size_t byteCount) {
  return base64URL(hkdfSha256(key, bytesOf(remoteconstants::kRelaySalt), info, byteCount));
}

std::string relayChannel(ByteView pairingKey) {
  return derivedToken(pairingKey, remoteconstants::kChannelInfo, 16);
}
std::string relayToken(ByteView pairingKey) {
  return derivedToken(pairingKey, remoteconstants::kTokenInfo, 32);
}
std::string pairChannel(ByteView secret) {
  return derivedToken(secret, remoteconstants::kPairChannelInfo, 16);
}
std::string pairToken(ByteView secret) {
  return derivedToken(secret, remoteconstants::kPairTokenInfo, 32);
}

// Returns raw bytes, not text, in the length that sealBytes() and openBytes() demand of a key.
Bytes pairSealKey(ByteView secret) {
  return hkdfSha256(secret, bytesOf(remoteconstants::kRelaySalt), remoteconstants::kPairSealInfo,
                    kKeyBytes);
}

// Uses a salt of its own, unlike the relay values derived from the same pairing key.
Bytes liveActivityDisplayKey(ByteView pairingKey) {
  return hkdfSha256(pairingKey, bytesOf(remoteconstants::kLiveActivitySalt),
                    remoteconstants::kDisplayKeyInfo, kKeyBytes);
}

// Hashes the label and the three keys in this fixed order. Both sides must join them alike:
// swapping `deviceKey` and `riskKey` changes the digest, and with it almost certainly the code.
std::string shortAuthenticationCode(ByteView pairingKey, ByteView deviceKey, ByteView riskKey) {
  Bytes input;
  input.reserve(remoteconstants::kCheckCodeLabel.size() + pairingKey.size() + deviceKey.size() +
                riskKey.size());
  for (ByteView part : {bytesOf(remoteconstants::kCheckCodeLabel), pairingKey, deviceKey, riskKey})
    input.insert(input.end(), part.begin(), part.end());
  return codeFromDigest(sha256(input));
}

// Reads the first four bytes as a big-endian number and keeps its last four decimal digits, with
// leading zeros. The bytes 00 00 27 17 are 10007 and give "0007". A shorter digest uses the bytes
// it has, and an empty one gives "0000".
std::string codeFromDigest(ByteView digest) {
  std::uint32_t n = 0;
  for (std::size_t i = 0; i < 4 && i < digest.size(); ++i) n = (n << 8) | digest[i];
  char text[8];
  std::snprintf(text, sizeof text, "%04u", static_cast<unsigned>(n % 10000));
  return text;
}

// Builds the exact bytes a decision's signature covers: the tag, request, option, nonce, seconds
// and "1" or "0", joined by line feeds with none at the end. Any change of order or format makes
// existing signers' signatures fail. A time of 1700000000.9 is written as 1700000000, and -0.5 as
// -1.
Bytes decisionSigningMessage(const RemoteDecisionPayload& payload, bool risk) {
  // Whole seconds, rounded down. Callers check the time first; a value no int64 can hold is
  // pinned to the ends rather than overflowing.
  const double seconds = std::floor(secondsSince1970(payload.decidedAt));
  std::int64_t whole = 0;
  // NaN compares false with everything and needs its own test. The upper bound is 2^63, the first
  // double too large for int64, hence >=; -2^63 itself still fits, hence <. Casting a value
  // outside that range would be undefined.
  if (std::isnan(seconds))
    whole = 0;
  else if (seconds >= 9223372036854775808.0)
    whole = std::numeric_limits<std::int64_t>::max();
  else if (seconds < -9223372036854775808.0)
    whole = std::numeric_limits<std::int64_t>::min();
  else
    whole = static_cast<std::int64_t>(seconds);

  std::string text(remoteconstants::kDecisionTag);
  for (const std::string& line :
       {payload.requestID, payload.optionID, payload.nonce, std::to_string(whole),
        std::string(payload.confirmedRisk ? "1" : "0")}) {
    text += '\n';
    text += line;
  }
  // The extra line makes the two forms differ, so a signature over one does not verify for the
  // other. `risk` is independent of the payload's confirmedRisk, which is already in the text.
  if (risk) text += "\nrisk";
  return Bytes(text.begin(), text.end());
}

// The tag, a line feed and the ID, with nothing after it; the signer must produce the same bytes.
Bytes unpairSigningMessage(std::string_view pairingID) {
  std::string text(remoteconstants::kUnpairTag);
  text += '\n';
  text += pairingID;
  return Bytes(text.begin(), text.end());
}

bool isP256PublicKey(ByteView der) { return readP256Key(der) != nullptr; }

// Reports a missing signature, bad base64, an unusable key and a mismatch alike as false, so
// callers cannot tell them apart. Pass the message itself, not its digest: it is hashed with
// SHA-256 here.
bool verifySignature(const std::optional<std::string>& signature, ByteView publicKeyDer,
                     ByteView message) {
  if (!signature) return false;
  const std::optional<Bytes> der = base64::decode(*signature);
  if (!der || der->empty() || !fitsInt(message.size())) return false;
  PKey key = readP256Key(publicKeyDer);
  if (!key) return false;
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx) {
    ERR_clear_error();
    return false;
  }
  // OpenSSL's ECDSA verify re-encodes the parsed signature and compares, so only strict DER
  // verifies.
  const bool ok =
      EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
      EVP_DigestVerify(ctx.get(), der->data(), der->size(), message.data(), message.size()) == 1;
  // A failed verification can leave entries in the error queue, which the next fail() would
  // otherwise report as its own.
  ERR_clear_error();
  return ok;
}

}  // namespace zembrol::RemoteCrypto
