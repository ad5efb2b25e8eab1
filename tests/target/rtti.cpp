// Asks for run-time type information (built with RTTI on): the image check
// must fail.
struct Base {
  virtual int Kind() const { return 0; }
};
struct Derived : Base {
  int Kind() const override { return 1; }
};

Base g_base;
Derived g_derived;
Base* volatile g_object = &g_derived;

int main() {
  volatile int is_derived = dynamic_cast<Derived*>(g_object) != nullptr;
  (void)is_derived;
  for (;;) {
  }
}
