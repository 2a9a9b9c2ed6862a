// Message boxes. A box is modal for the calling thread: it returns once the user answers,
// while the thread's running dialog keeps receiving its timers but no input.
#pragma once

#include <cstdint>
#include <string_view>

namespace quill::ui {

enum class MessageIcon : std::uint8_t { None, Information, Warning, Question, Error };
enum class MessageButtons : std::uint8_t { Ok, YesNo };
enum class MessageAnswer : std::uint8_t { Failed, Ok, Yes, No };

// Texts are UTF-8. The box's owner is the calling thread's running dialog, if any.
MessageAnswer ShowMessageBox(std::string_view text, std::string_view caption, MessageIcon icon,
                             MessageButtons buttons);

}  // namespace quill::ui
