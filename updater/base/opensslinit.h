// OpenSSL as the updater uses it: its algorithms, providers and TLS settings are the program's
// own, never those of a configuration file that someone else may have put in place. Every
// program that uses the core starts OpenSSL through this, before anything else touches it.
#pragma once

namespace pelmora {

// Starts OpenSSL without its configuration file: neither OPENSSL_CONF nor an openssl.cnf in
// OpenSSL's own folder is read, now or later. Must be the process's first OpenSSL call, since a
// configuration once loaded stays; false when OpenSSL could not start, and the program must
// then use none of it.
bool startOpenSsl();

}  // namespace pelmora
