// A tiny loadable module for the language-module tests: copies of it play the
// conduit and its language module.
extern "C" __attribute__((visibility("default"))) int SormelProbeModuleValue() {
  return 42;
}
