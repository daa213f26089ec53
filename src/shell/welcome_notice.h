// The record of why the settings window opened on its welcome card at start-up, kept for the
// settings page until the user dismisses the card.
// Thread contract: any thread; each call takes the record's own lock for one copy or change.
#pragma once

#include <optional>
#include <string>

namespace quorvel {

struct WelcomeNotice {
    bool first_launch = false;
    // The stored shortcut that could not be registered, when start-up moved to another one.
    std::optional<std::string> replaced_shortcut;
};

std::optional<WelcomeNotice> welcome_notice();
void set_welcome_notice(std::optional<WelcomeNotice> notice);

}  // namespace quorvel
