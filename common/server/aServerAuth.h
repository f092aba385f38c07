#pragma once

// Authenticated links: the server's frontend speaks CURVE with the server's
// certificate, and a ZAP handler lets in only clients whose public key is in
// the allowed folder (or is the server's own, for the serving process's own
// client link); anyone else is refused during the handshake, before a single
// packet is read. Certificates are CZMQ certificate files.
#include <czmq.h>

#include <string>

bool aServerAuth_CertificateLoads(const char* path);
// The handler for this process (one per process: it answers every CURVE
// handshake of the process's sockets); null when it cannot start.
zactor_t* aServerAuth_Start(const std::string& serverCertificate, const std::string& allowedFolder);
// A ROUTER socket as a CURVE server with this certificate (secret key needed).
bool aServerAuth_Secure(zsock_t* frontend, const std::string& certificate);
// A client socket as a CURVE client of the server whose public certificate
// is given, with its own certificate (secret key needed).
bool aServerAuth_SecureClient(zsock_t* socket, const std::string& serverCertificate,
                              const std::string& clientCertificate);
