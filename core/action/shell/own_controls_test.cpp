#include "core/action/shell/classifier.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/shell_expect.hpp"

namespace korva {
namespace {

using namespace shell_expect;

// Korva's own programs, run or stopped from an agent's shell, in every
// spelling the shell allows; looking at them, and other programs, is not.
TEST(ShellClassifier, OwnControlsAreMarked) {
  const std::pair<const char*, bool> cases[] = {
      {"korva answer A1 yes", true},
      {"korva uninstall", true},
      {"korva init --rules r.json", true},
      {"korva", true},
      {"korva --data x asks", true},
      {"/usr/local/bin/korva answer A1 no", true},
      {"sudo korva.exe answer A1 yes", true},
      {"korvad stop", true},
      {"korva-app --hidden", true},
      {"bash -c 'korva answer A1 yes'", true},
      {"echo $(korva answer A1 yes)", true},
      {"ls && korva answer A2 yes", true},
      {"systemctl --user stop korvad", true},
      {"systemctl --user disable korvad.service", true},
      {"systemctl --user mask korvad", true},
      {"systemctl --user stop '*'", true},
      {"systemctl --user exit", true},
      {"pkill korva", true},
      {"pkill -f 'korvad run'", true},
      {"pkill -f 'k.*d'", true},
      {"pkill orva", true},
      {"pkill -u ann", true},
      {"killall korvad", true},
      {"killall -9 korva-app", true},
      {"kill -9 -1", true},
      {"kill $(pgrep -f kor)", true},
      {"loginctl terminate-user ann", true},
      {"taskkill /F /IM korvad.exe", true},
      {"rm ~/.config/autostart/halvion-korva-app.desktop", true},
      {"sed -i 's/true/false/' ~/.config/autostart/halvion-korva-app.desktop", true},
      {"echo Hidden=true >> ~/.config/autostart/halvion-korva-app.desktop", true},
      // Looking, and other programs.
      {"korva scan", false},
      {"korva asks", false},
      {"korva asks --json", false},
      {"korva --help", false},
      {"korva --version", false},
      {"systemctl --user status korvad", false},
      {"systemctl --user stop nginx", false},
      {"pkill -f node", false},
      {"killall python3", false},
      {"kill %1", false},
      {"kill 999999999", false},
      {"cat ~/.config/autostart/halvion-korva-app.desktop", false},
      {"grep -r korva src", false},
      {"git commit -m 'mention korva'", false},
  };
  for (const auto& [command, own] : cases) {
    EXPECT_EQ(classify_shell_command(command, 0).own_controls, own) << command;
  }
}

// The autostart entry and the service's unit are found in any letter case
// and anywhere in a word, whatever other v's the word holds; a word that
// names neither program, or only part of a name, is not theirs.
TEST(ShellClassifier, OwnStartEntriesAreFoundInAnyWord) {
  const std::pair<const char*, bool> cases[] = {
      {"rm ~/.config/autostart/KORVA-APP.desktop", true},
      {"rm ~/.config/autostart/HalVion.desktop", true},
      {"mv /etc/systemd/system/korvad.service /tmp/x", true},
      {"rm /dev/v/vv/korvad.service", true},
      {"rm /vvv/autostart/halvion.desktop", true},
      {"rm 'Library/LaunchAgents/com.example.Korva App.plist'", true},
      {"rm korvad.service", true},
      {"rm ~/.config/autostart/korva-ap.desktop", false},
      {"rm ~/.config/autostart/halvio.desktop", false},
      {"rm /etc/systemd/system/korv.service", false},
      {"rm ~/.config/autostart/other.desktop", false},
      {"rm korvad", false},
  };
  for (const auto& [command, own] : cases) {
    EXPECT_EQ(classify_shell_command(command, 0).own_controls, own) << command;
  }
}

}  // namespace
}  // namespace korva
