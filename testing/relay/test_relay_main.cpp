// The test relay as a program of its own, for the page's browser tests,
// which cannot link C++ objects: it serves the relay on 127.0.0.1 and a
// port of the system's choice, prints its address on the first line, and
// then takes one command per line from standard input:
//   pair <link>   a new scripted phone takes the pairing link and posts its
//                 candidate to this relay; prints "posted" or "error <text>"
// It ends when standard input ends.

#include <iostream>
#include <string>

#include "testing/relay/scripted_phone.hpp"
#include "testing/relay/test_relay.hpp"

int main() {
  korva::testing::TestRelay relay;
  std::cout << relay.address() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.starts_with("pair ")) {
      korva::testing::ScriptedPhone phone;
      const auto posted = phone.pair(line.substr(5), relay.address());
      if (posted) {
        std::cout << "posted" << std::endl;
      } else {
        std::cout << "error " << posted.error() << std::endl;
      }
    } else {
      std::cout << "error unknown command" << std::endl;
    }
  }
  return 0;
}
