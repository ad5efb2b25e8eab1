// Entry of an image in the target build. The C library's start-up (crt0)
// sets up the stack, copies the initialised data, zeroes the rest and calls
// main(); main hands over to the image's own entry, which on the chip the
// platform calls after its own start-up.
void IMAGE_ENTRY();

int main() {
  IMAGE_ENTRY();
  for (;;) {
  }
}
