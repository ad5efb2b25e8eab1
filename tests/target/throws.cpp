// Throws and catches (built with exceptions on): the image link must fail.
__attribute__((noinline)) int Check(int v) {
  if (v > 2) throw v;
  return v;
}

volatile int g_caught;

int main() {
  try {
    Check(3);
  } catch (int v) {
    g_caught = v;
  }
  for (;;) {
  }
}
