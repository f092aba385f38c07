// helmspire-keys NAME: writes a new CURVE certificate for an authenticated
// link server or one of its clients: NAME holds the public key (give it to
// the other side: a server's clients, or a server's folder of allowed
// clients), NAME_secret both keys (keep it). Prints the public key.
#include <czmq.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s NAME\n", argv[0]);
    return 2;
  }
  zcert_t* certificate = zcert_new();
  if (!certificate || zcert_save(certificate, argv[1]) != 0) {
    fprintf(stderr, "helmspire-keys: cannot write %s\n", argv[1]);
    zcert_destroy(&certificate);
    return 1;
  }
  printf("%s\n", zcert_public_txt(certificate));
  zcert_destroy(&certificate);
  return 0;
}
