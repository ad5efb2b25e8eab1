// Reaches operator new and delete: the image link must fail.
struct Block {
  int words[4];
};

int main() {
  Block* volatile b = new Block();
  delete b;
  for (;;) {
  }
}
