// helmspire-keys NAME: writes a new CURVE certificate for an authenticated
// link server or one of its clients: NAME holds the public key (give it to
// the other side: a server's clients, or a server's folder of allowed
// clients), NAME_secret both keys (keep it; readable by its owner alone).
// Prints the public key.
#include <czmq.h>

#include <cstdio>
#include <cstring>

namespace {

int usage(FILE* out, const char* program) {
  fprintf(out,
          "usage: %s NAME\n"
          "Writes a CURVE certificate for a Helmspire link server or client: NAME (the\n"
          "public key, for the other side) and NAME_secret (both keys, kept private).\n",
          program);
  return out == stdout ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) return usage(stdout, argv[0]);
  // A name that looks like an option is a mistyped option, not a file to write.
  if (argc != 2 || argv[1][0] == '-' || argv[1][0] == '\0') return usage(stderr, argv[0]);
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
