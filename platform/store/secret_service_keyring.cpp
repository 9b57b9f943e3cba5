/*
 * Keeps named secrets in the desktop's Secret Service and fetches them back, one self-contained
 * exchange per request. Both entry points open a bus, hand it to a worker that builds the method
 * calls, and turn a thrown Failure into the status and detail of the answer. A worker first asks
 * what needs no secret (which items match, which collection is the default, whether it is locked)
 * and only then opens an encrypted session, so a hopeless request ends before the key exchange.
 * Scoped objects own the bus, messages and numbers; a session must die before its bus, because
 * closing it sends one more call.
 */
#include "platform/store/secret_service_keyring.hpp"

#include <systemd/sd-bus.h>

#include <memory>
#include <utility>
#include <vector>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include "platform/crypto/secure_random.hpp"

namespace qm {
namespace {

constexpr const char* service = "org.freedesktop.secrets";
constexpr const char* servicePath = "/org/freedesktop/secrets";
constexpr const char* serviceInterface = "org.freedesktop.Secret.Service";
constexpr const char* algorithm = "dh-ietf1024-sha256-aes128-cbc-pkcs7";
// 1024 / 8 = 128. Both the public value sent to the service and the shared value fed to HKDF are
// written at exactly this width.
constexpr std::size_t primeSize = 128;  // bytes of the 1024-bit group
constexpr std::size_t aesKeySize = 16;
constexpr std::size_t ivSize = 16;

using Status = ItemKeyring::Status;

// A failed step, carried out of the call as its answer.
struct Failure {
    // Goes unchanged into the Answer of lookup() or store(). fail() fills in refused; the throws
    // that do not go through it choose noService or locked.
    Status status;
    std::string detail;
};

// Sends what is still queued before closing the connection, then drops the reference.
struct BusDeleter {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageDeleter {
    void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
// Wipes the number before freeing it, because this one type also holds the private exponent and
// the shared value.
struct BignumDeleter {
    void operator()(BIGNUM* number) const { BN_clear_free(number); }
};
struct BnContextDeleter {
    void operator()(BN_CTX* context) const { BN_CTX_free(context); }
};
struct CipherDeleter {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
struct KdfDeleter {
    void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
using Bus = std::unique_ptr<sd_bus, BusDeleter>;
using Message = std::unique_ptr<sd_bus_message, MessageDeleter>;
using Bignum = std::unique_ptr<BIGNUM, BignumDeleter>;

[[noreturn]] void fail(std::string detail) { throw Failure{Status::refused, std::move(detail)}; }

// sd-bus reports failure as a negative errno, so the sign is flipped for the text: -22 from
// sd_bus_new reads "sd_bus_new failed (22)". Zero and positive results pass, which matters for
// reads that return 0 at the end of a container.
void check(int result, const char* what) {
    if (result < 0) fail(std::string(what) + " failed (" + std::to_string(-result) + ")");
}

void checkCrypto(bool ok, const char* what) {
    if (!ok) fail(std::string(what) + " failed");
}

// Connects to the user's session bus for an empty address, else to the given one. Failing to
// connect means noService, while failing to set up the connection object means refused, so a
// caller can tell an absent keyring from a broken step.
Bus openBus(const std::string& address) {
    sd_bus* bus = nullptr;
    if (address.empty()) {
        // No session bus: no keyring in this session.
        if (sd_bus_open_user(&bus) < 0) throw Failure{Status::noService, "no session bus"};
        return Bus(bus);
    }
    check(sd_bus_new(&bus), "sd_bus_new");
    // Owned from here on, so a throw from one of the checks below still releases the
    // half-configured connection.
    Bus owned(bus);
    check(sd_bus_set_address(bus, address.c_str()), "sd_bus_set_address");
    // Makes sd-bus introduce itself to a message bus with the Hello call when it starts; without
    // it the connection would be treated as a direct link to a peer.
    check(sd_bus_set_bus_client(bus, 1), "sd_bus_set_bus_client");
    if (sd_bus_start(bus) < 0) throw Failure{Status::noService, "no bus at the given address"};
    return owned;
}

// `member` serves both as the method to call and as the step named in the failure text.
Message newCall(sd_bus* bus, const std::string& path, const char* interface, const char* member) {
    sd_bus_message* message = nullptr;
    check(sd_bus_message_new_method_call(bus, &message, service, path.c_str(), interface, member), member);
    return Message(message);
}

// The reply of `message`, or the failure its error names.
Message call(sd_bus* bus, sd_bus_message* message, const char* member) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    // Blocks until the reply, an error or the timeout, so one request made of several calls can
    // take several timeouts in the worst case.
    const int result = sd_bus_call(bus, message, SecretServiceKeyring::callTimeoutMicroseconds, &error, &reply);
    Message owned(reply);
    if (result >= 0) {
        sd_bus_error_free(&error);
        return owned;
    }
    // Copied, as is the detail below, because sd_bus_error_free() releases the strings that
    // `error` points to.
    const std::string name = error.name ? error.name : "";
    std::string detail = std::string(member) + ": " + (error.message ? error.message : name.empty() ? "no answer" : name);
    sd_bus_error_free(&error);
    // Nobody owns the service's name, or the bus could not start a program for it. rfind(prefix,
    // 0) == 0 is a prefix test, so "org.freedesktop.DBus.Error.Spawn.ServiceNotFound" counts too.
    if (name == "org.freedesktop.DBus.Error.ServiceUnknown" || name == "org.freedesktop.DBus.Error.NameHasNoOwner" ||
        name.rfind("org.freedesktop.DBus.Error.Spawn.", 0) == 0) {
        throw Failure{Status::noService, std::move(detail)};
    }
    if (name == "org.freedesktop.Secret.Error.IsLocked") throw Failure{Status::locked, std::move(detail)};
    // What is left, an error with no name included, is answered as refused rather than as an
    // absent keyring.
    fail(std::move(detail));
}

// Copies the array out, since sd-bus hands back a pointer into the message, which is freed with
// its owner. An empty array gives empty Bytes without touching the pointer.
Bytes readByteArray(sd_bus_message* message, const char* what) {
    const void* data = nullptr;
    size_t size = 0;
    check(sd_bus_message_read_array(message, 'y', &data, &size), what);
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    return size ? Bytes(bytes, bytes + size) : Bytes();
}

// The returned string is a copy, so it outlives the message that `path` points into.
std::string readPath(sd_bus_message* message, const char* what) {
    const char* path = nullptr;
    check(sd_bus_message_read(message, "o", &path), what);
    return path;
}

// Reads one whole array of object paths and steps out of it, which leaves the message at the next
// argument; search() relies on that to read two arrays in a row.
std::vector<std::string> readPaths(sd_bus_message* message, const char* what) {
    std::vector<std::string> paths;
    check(sd_bus_message_enter_container(message, 'a', "o"), what);
    const char* path = nullptr;
    int read = 0;
    while ((read = sd_bus_message_read(message, "o", &path)) > 0) paths.emplace_back(path);
    // The loop ends on 0 (end of array) as well as on an error; only here are the two told apart,
    // so a broken reply is not taken for a short list.
    check(read, what);
    check(sd_bus_message_exit_container(message), what);
    return paths;
}

// Writes the number big-endian, padded on the left with zeros to 128 bytes: one that needs 127
// bytes gets a single leading zero. Without the padding, the two sides would derive different keys
// whenever the top byte happened to be zero.
Bytes bignumBytes(const BIGNUM* number) {
    Bytes out(primeSize);
    checkCrypto(BN_bn2binpad(number, out.data(), static_cast<int>(out.size())) == static_cast<int>(primeSize),
                "BN_bn2binpad");
    return out;
}

// An open Secret Service session whose secrets travel under `key`.
struct Session {
    // Borrowed: the bus must outlive the session, whose destructor still calls over it.
    sd_bus* bus;
    std::string path;
    Bytes key;

    Session(sd_bus* bus, std::string path) : bus(bus), path(std::move(path)) {}
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    // Closes the session at the service. It uses the plain sd-bus functions and ignores their
    // results, because newCall() and call() throw, and a throw out of a destructor, perhaps while
    // another Failure unwinds, would end the program.
    ~Session() {
        if (path.empty()) return;
        sd_bus_message* message = nullptr;
        if (sd_bus_message_new_method_call(bus, &message, service, path.c_str(), "org.freedesktop.Secret.Session",
                                           "Close") < 0) {
            return;
        }
        Message owned(message);
        sd_bus_call(bus, message, SecretServiceKeyring::callTimeoutMicroseconds, nullptr, nullptr);
    }

    Bytes decrypt(const Bytes& iv, const Bytes& value) const {
        // Padded CBC output is never empty and is a whole number of 16-byte blocks, so another
        // length cannot be a value of this algorithm and is refused before OpenSSL sees it.
        if (iv.size() != ivSize || value.empty() || value.size() % 16 != 0) fail("a secret in an unknown form");
        std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter> context(EVP_CIPHER_CTX_new());
        checkCrypto(context != nullptr, "EVP_CIPHER_CTX_new");
        // OpenSSL may need up to one block more than the input while decrypting; the true length
        // is set afterwards. A 48-byte value gets a 64-byte buffer and comes out as 32 bytes when
        // its padding is a full block.
        Bytes out(value.size() + 16);
        int length = 0;
        int final = 0;
        if (EVP_DecryptInit_ex(context.get(), EVP_aes_128_cbc(), nullptr, key.data(), iv.data()) != 1 ||
            EVP_DecryptUpdate(context.get(), out.data(), &length, value.data(), static_cast<int>(value.size())) != 1 ||
            EVP_DecryptFinal_ex(context.get(), out.data() + length, &final) != 1) {
            fail("the secret did not decrypt");
        }
        out.resize(static_cast<std::size_t>(length + final));
        return out;
    }

    // The initialisation vector and the encrypted value of `secret`.
    std::pair<Bytes, Bytes> encrypt(const Bytes& secret) const {
        // A fresh vector for each secret; it is not itself secret and travels beside the value in
        // the message.
        Bytes iv = secureRandomBytes(ivSize);
        std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter> context(EVP_CIPHER_CTX_new());
        checkCrypto(context != nullptr, "EVP_CIPHER_CTX_new");
        // PKCS#7 adds 1 to 16 bytes, so one extra block is enough: 32 bytes become 48, since a
        // full last block is followed by a block of padding.
        Bytes out(secret.size() + 16);
        int length = 0;
        int final = 0;
        checkCrypto(EVP_EncryptInit_ex(context.get(), EVP_aes_128_cbc(), nullptr, key.data(), iv.data()) == 1 &&
                        EVP_EncryptUpdate(context.get(), out.data(), &length, secret.data(),
                                          static_cast<int>(secret.size())) == 1 &&
                        EVP_EncryptFinal_ex(context.get(), out.data() + length, &final) == 1,
                    "encrypting the secret");
        out.resize(static_cast<std::size_t>(length + final));
        return {std::move(iv), std::move(out)};
    }
};

// Opens a session with the Diffie-Hellman exchange; its AES key is HKDF-SHA256
// (no salt, no info) of the shared value written at the prime's length.
std::unique_ptr<Session> openSession(sd_bus* bus) {
    // Scratch space for the two modular exponentiations below.
    std::unique_ptr<BN_CTX, BnContextDeleter> context(BN_CTX_new());
    checkCrypto(context != nullptr, "BN_CTX_new");
    Bignum prime(BN_get_rfc2409_prime_1024(nullptr));
    Bignum generator(BN_new());
    // The private exponent lives in OpenSSL's secure heap when one is set up, and BignumDeleter
    // wipes it on the way out.
    Bignum secret(BN_secure_new());
    Bignum ours(BN_new());
    checkCrypto(prime && generator && secret && ours && BN_set_word(generator.get(), 2) == 1, "BN_new");
    checkCrypto(BN_priv_rand_range(secret.get(), prime.get()) == 1, "BN_priv_rand_range");
    checkCrypto(BN_mod_exp(ours.get(), generator.get(), secret.get(), prime.get(), context.get()) == 1, "BN_mod_exp");
    const Bytes ourPublic = bignumBytes(ours.get());

    auto message = newCall(bus, servicePath, serviceInterface, "OpenSession");
    check(sd_bus_message_append(message.get(), "s", algorithm), "OpenSession");
    // The OpenSession input is a variant, so the public value is wrapped in one of type "ay"; the
    // reply has the same wrapping, followed by the path of the new session.
    check(sd_bus_message_open_container(message.get(), 'v', "ay"), "OpenSession");
    check(sd_bus_message_append_array(message.get(), 'y', ourPublic.data(), ourPublic.size()), "OpenSession");
    check(sd_bus_message_close_container(message.get()), "OpenSession");
    auto reply = call(bus, message.get(), "OpenSession");
    check(sd_bus_message_enter_container(reply.get(), 'v', "ay"), "OpenSession");
    const Bytes theirPublic = readByteArray(reply.get(), "OpenSession");
    check(sd_bus_message_exit_container(reply.get()), "OpenSession");
    // Made as soon as the path is known, before the public value is checked: if a later step
    // throws, the destructor still closes the session at the service.
    auto session = std::make_unique<Session>(bus, readPath(reply.get(), "OpenSession"));

    // The service's value must lie strictly between 1 and p - 1.
    Bignum theirs(BN_bin2bn(theirPublic.data(), static_cast<int>(theirPublic.size()), nullptr));
    Bignum limit(BN_dup(prime.get()));
    checkCrypto(theirs && limit && BN_sub_word(limit.get(), 1) == 1, "BN_bin2bn");
    // `limit` is p - 1. With p = 23 for illustration, 2 to 21 would pass, and 0, 1, 22 and above
    // would not. The values 0, 1 and p - 1 confine the shared value to 0, 1 or p - 1, which anyone
    // could guess.
    if (BN_is_zero(theirs.get()) || BN_is_one(theirs.get()) || BN_cmp(theirs.get(), limit.get()) >= 0) {
        fail("the Secret Service sent an unusable public value");
    }
    Bignum shared(BN_secure_new());
    checkCrypto(shared && BN_mod_exp(shared.get(), theirs.get(), secret.get(), prime.get(), context.get()) == 1,
                "BN_mod_exp");
    const Bytes input = bignumBytes(shared.get());

    std::unique_ptr<EVP_PKEY_CTX, KdfDeleter> kdf(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
    Bytes key(aesKeySize);
    // In and out: the room in `key` going in, the number of bytes derived coming out, which must
    // again be 16.
    size_t keyLength = key.size();
    checkCrypto(kdf && EVP_PKEY_derive_init(kdf.get()) == 1 && EVP_PKEY_CTX_set_hkdf_md(kdf.get(), EVP_sha256()) == 1 &&
                    EVP_PKEY_CTX_set1_hkdf_key(kdf.get(), input.data(), static_cast<int>(input.size())) == 1 &&
                    EVP_PKEY_derive(kdf.get(), key.data(), &keyLength) == 1 && keyLength == aesKeySize,
                "HKDF");
    // Set last, so a session that reaches a caller has a complete key.
    session->key = std::move(key);
    return session;
}

// Appends the dictionary that identifies an item. Search and creation share it, so what store()
// writes is what lookup() asks for; a change here makes items stored earlier unfindable.
void appendAttributes(sd_bus_message* message, const std::string& name) {
    check(sd_bus_message_open_container(message, 'a', "{ss}"), "attributes");
    // The copy into a std::string provides the terminating zero that c_str() promises and a
    // string_view does not.
    check(sd_bus_message_append(message, "{ss}", "xdg:schema", std::string(SecretServiceKeyring::schema).c_str()),
          "attributes");
    check(sd_bus_message_append(message, "{ss}", "key-id", name.c_str()), "attributes");
    check(sd_bus_message_close_container(message), "attributes");
}

// The items whose attributes name `name`: the unlocked ones, then the locked ones.
std::pair<std::vector<std::string>, std::vector<std::string>> search(sd_bus* bus, const std::string& name) {
    auto message = newCall(bus, servicePath, serviceInterface, "SearchItems");
    appendAttributes(message.get(), name);
    auto reply = call(bus, message.get(), "SearchItems");
    // The reply's order decides which list is which, so the two reads must not be swapped.
    auto unlocked = readPaths(reply.get(), "SearchItems");
    auto locked = readPaths(reply.get(), "SearchItems");
    return {std::move(unlocked), std::move(locked)};
}

bool collectionLocked(sd_bus* bus, const std::string& collection) {
    auto message = newCall(bus, collection, "org.freedesktop.DBus.Properties", "Get");
    check(sd_bus_message_append(message.get(), "ss", "org.freedesktop.Secret.Collection", "Locked"), "Locked");
    auto reply = call(bus, message.get(), "Locked");
    // An int, not a bool: sd-bus writes a D-Bus boolean through an int pointer, and a one-byte
    // target would be overrun.
    int locked = 0;
    check(sd_bus_message_read(reply.get(), "v", "b", &locked), "Locked");
    return locked != 0;
}

// Tells the service to drop its prompt. Errors are ignored, because the caller answers refused
// whether or not this call gets through.
void dismissPrompt(sd_bus* bus, const std::string& prompt) {
    sd_bus_message* message = nullptr;
    if (sd_bus_message_new_method_call(bus, &message, service, prompt.c_str(), "org.freedesktop.Secret.Prompt",
                                       "Dismiss") < 0) {
        return;
    }
    Message owned(message);
    sd_bus_call(bus, message, SecretServiceKeyring::callTimeoutMicroseconds, nullptr, nullptr);
}

ItemKeyring::Answer lookupOn(sd_bus* bus, const std::string& name) {
    const auto [unlocked, locked] = search(bus, name);
    // An unlocked match wins even when locked ones exist too. Only locked matches give locked, and
    // no match at all gives notFound, so a caller does not mistake a locked secret for a lost one.
    if (unlocked.empty()) return {locked.empty() ? Status::notFound : Status::locked, {}, {}};
    auto session = openSession(bus);
    auto message = newCall(bus, unlocked.front(), "org.freedesktop.Secret.Item", "GetSecret");
    check(sd_bus_message_append(message.get(), "o", session->path.c_str()), "GetSecret");
    auto reply = call(bus, message.get(), "GetSecret");
    check(sd_bus_message_enter_container(reply.get(), 'r', "oayays"), "GetSecret");
    // The secret is a struct of session path, vector, value and content type, read strictly in
    // order. The path is read only to get past it, and the type at the end is not needed.
    readPath(reply.get(), "GetSecret");
    const Bytes iv = readByteArray(reply.get(), "GetSecret");
    const Bytes value = readByteArray(reply.get(), "GetSecret");
    return {Status::ok, session->decrypt(iv, value), {}};
}

// Creates or replaces the item in the default collection. The answers noService and locked come
// before a session is opened, so the secret is not even encrypted in those cases.
ItemKeyring::Answer storeOn(sd_bus* bus, const std::string& name, const Bytes& secret) {
    auto alias = newCall(bus, servicePath, serviceInterface, "ReadAlias");
    check(sd_bus_message_append(alias.get(), "s", "default"), "ReadAlias");
    auto aliasReply = call(bus, alias.get(), "ReadAlias");
    const std::string collection = readPath(aliasReply.get(), "ReadAlias");
    // A keyring without a default collection keeps nothing for us without
    // asking the user to make one.
    if (collection == "/") return {Status::noService, {}, "no default collection"};
    if (collectionLocked(bus, collection)) return {Status::locked, {}, {}};

    auto session = openSession(bus);
    const auto [iv, value] = session->encrypt(secret);
    auto message = newCall(bus, collection, "org.freedesktop.Secret.Collection", "CreateItem");
    auto* m = message.get();
    check(sd_bus_message_open_container(m, 'a', "{sv}"), "CreateItem");
    check(sd_bus_message_append(m, "{sv}", "org.freedesktop.Secret.Item.Label", "s",
                                std::string(SecretServiceKeyring::label).c_str()),
          "CreateItem");
    // The second property is built by hand because its value is a dictionary of its own: an entry
    // holding the property's name and a variant, with the attributes inside the variant.
    check(sd_bus_message_open_container(m, 'e', "sv"), "CreateItem");
    check(sd_bus_message_append(m, "s", "org.freedesktop.Secret.Item.Attributes"), "CreateItem");
    check(sd_bus_message_open_container(m, 'v', "a{ss}"), "CreateItem");
    appendAttributes(m, name);
    // Containers close from the inside out: the variant, its dictionary entry, then the property
    // array.
    check(sd_bus_message_close_container(m), "CreateItem");
    check(sd_bus_message_close_container(m), "CreateItem");
    check(sd_bus_message_close_container(m), "CreateItem");
    // The same struct layout that lookupOn() reads. The session path tells the service which key
    // decrypts the value.
    check(sd_bus_message_open_container(m, 'r', "oayays"), "CreateItem");
    check(sd_bus_message_append(m, "o", session->path.c_str()), "CreateItem");
    check(sd_bus_message_append_array(m, 'y', iv.data(), iv.size()), "CreateItem");
    check(sd_bus_message_append_array(m, 'y', value.data(), value.size()), "CreateItem");
    check(sd_bus_message_append(m, "s", "application/octet-stream"), "CreateItem");
    check(sd_bus_message_close_container(m), "CreateItem");
    // Asks to replace an item with the same attributes, so storing a name twice does not leave two
    // items under it.
    check(sd_bus_message_append(m, "b", 1), "CreateItem");
    auto reply = call(bus, m, "CreateItem");
    // The reply holds the item's path and then a prompt's path. "/" as the prompt means the item
    // is already stored; another path means nothing happens until the user agrees.
    readPath(reply.get(), "CreateItem");
    const std::string prompt = readPath(reply.get(), "CreateItem");
    if (prompt != "/") {
        dismissPrompt(bus, prompt);
        return {Status::refused, {}, "the keyring asks the user to confirm"};
    }
    return {Status::ok, {}, {}};
}

}  // namespace

SecretServiceKeyring::SecretServiceKeyring(std::string busAddress) : busAddress_(std::move(busAddress)) {}

// The bus is opened inside the try block, so its failures become answers too. Only Failure is
// caught; other exceptions, such as a failed allocation, go on to the caller.
ItemKeyring::Answer SecretServiceKeyring::lookup(const std::string& name) {
    std::lock_guard guard(lock_);
    try {
        auto bus = openBus(busAddress_);
        return lookupOn(bus.get(), name);
    } catch (const Failure& failure) {
        return {failure.status, {}, failure.detail};
    }
}

// Mirrors lookup(): the same lock, a new bus and the same translation of failures, with no data in
// the answer.
ItemKeyring::Answer SecretServiceKeyring::store(const std::string& name, const Bytes& secret) {
    std::lock_guard guard(lock_);
    try {
        auto bus = openBus(busAddress_);
        return storeOn(bus.get(), name, secret);
    } catch (const Failure& failure) {
        return {failure.status, {}, failure.detail};
    }
}

}  // namespace qm
