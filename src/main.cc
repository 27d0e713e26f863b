#include <cstdio>

int main() {
  std::fputs("Tabulon Server running on stdio\n", stderr);
  return 0;
}
