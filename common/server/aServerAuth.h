#pragma once

// Authenticated links: a server's frontend speaks CURVE with the server's
// certificate, and the process's ZAP handler lets in only clients whose
// public key is in that server's allowed folder (or is the server's own,
// for the serving process's own client link); anyone else is refused
// during the handshake, before a single packet is read. Certificates are
// CZMQ certificate files: NAME holds the public key, NAME_secret both.
#include <czmq.h>

#include <string>

#include "aError.h"

// A certificate fit for its use, or why not, printed to standard error (a
// key that would leave a link open must never be skipped in silence):
// aErrNotFound when it cannot be loaded; aErrConfiguration when a secret
// is needed and the file holds none, or when the file holding the secret
// can be read by group or others.
aErr aServerAuth_CheckCertificate(const char* path, bool needsSecret);
// One handler answers every CURVE handshake of the process (ZeroMQ asks
// one endpoint); each server has a domain of its own in it, with its own
// allowed folder. False when the domain cannot be added.
bool aServerAuth_AddDomain(const std::string& domain, const std::string& serverCertificate,
                           const std::string& allowedFolder);
void aServerAuth_RemoveDomain(const std::string& domain);
// A ROUTER socket as a CURVE server of `domain` with this certificate.
bool aServerAuth_Secure(zsock_t* frontend, const std::string& domain, const std::string& certificate);
// A client socket as a CURVE client of the server whose public certificate
// is given, with its own certificate (secret key needed).
bool aServerAuth_SecureClient(zsock_t* socket, const std::string& serverCertificate,
                              const std::string& clientCertificate);
