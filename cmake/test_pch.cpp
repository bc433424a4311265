// The program that builds the test programs' precompiled header (see olvane_add_test_pch).
int main() {
  return 0;
}
