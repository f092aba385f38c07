/*
 * Checks the options that go with -t NETWORK and, when they fit together, gives the certificate
 * paths to the stream library and switches the updater to reach modules through link servers.
 */
#include "LinkServerAccess.h"

#include "aStreamClient.h"

bool SetUpLinkServerAccess(UpdaterDisplayInterface& display, Updater& updater, const Parameters& params) {
  const bool network = params.transport_given && params.transport == NETWORK;
  const bool keys = !params.server_certificate.empty() || !params.client_certificate.empty();
  // Checks run from broadest to narrowest (keys without NETWORK, then -r, then half a pair), so
  // the message names the first conflict found.
  if (keys && !network) {
    display.message(UpdaterDisplayInterface::Error, "--server-cert and --client-cert go with -t NETWORK only");
    return false;
  }
  if (!network) return true;
  if (params.router_serial_number != 0) {
    display.message(UpdaterDisplayInterface::Error,
                    "-r and -t NETWORK do not go together: a router module is reached on USB or TCP");
    return false;
  }
  if (keys && (params.server_certificate.empty() || params.client_certificate.empty())) {
    display.message(UpdaterDisplayInterface::Error,
                    "--server-cert and --client-cert go together: the servers' public certificate and this "
                    "host's own");
    return false;
  }
  // Half a configuration, a secret readable by others or a certificate
  // without its secret is refused by the library, its reason on stderr.
  if (keys && aStream_SetClientCurve(params.server_certificate.c_str(), params.client_certificate.c_str()) != aErrNone) {
    display.message(UpdaterDisplayInterface::Error, "The keys for link servers cannot be used (%s, %s)",
                    params.server_certificate.c_str(), params.client_certificate.c_str());
    return false;
  }
  // Reached only on NETWORK with either a usable key pair or no keys at all; without keys
  // aStream_SetClientCurve is never called.
  updater.Set_ThroughLinkServers(true);
  return true;
}
