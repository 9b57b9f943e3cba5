# Every dependency comes from Debian 12 packages; scripts/test installs them.
find_package(Threads REQUIRED)
find_package(Boost 1.81.0 EXACT CONFIG REQUIRED COMPONENTS url)
find_package(OpenSSL 3.0 REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(ICU 72 REQUIRED COMPONENTS uc i18n)
find_package(PkgConfig REQUIRED)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
# QUIC: ngtcp2 0.12 (its API changed before 1.0) with its GnuTLS crypto helper.
pkg_check_modules(NGTCP2 REQUIRED IMPORTED_TARGET libngtcp2=0.12.1 libngtcp2_crypto_gnutls=0.12.1 gnutls)
# Sleep and wake from systemd-logind, and link DNS through systemd-resolved,
# over sd-bus; the tunnel's routes and rules through rtnetlink with libmnl.
pkg_check_modules(MNL REQUIRED IMPORTED_TARGET libmnl)
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
