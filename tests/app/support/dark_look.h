#pragma once
// The application's dark look for the length of a scope, as on a dark desktop:
//
//   {
//       test::DarkLook dark;
//       MyView view;   // built after the switch, so its colours are the dark ones
//       test::saveScreenshot(view, "my_area", "dark");
//   }                  // the light look is back

#include <QPalette>

namespace quorvane::test {

class DarkLook {
public:
    DarkLook();
    ~DarkLook();
    DarkLook(const DarkLook&) = delete;
    DarkLook& operator=(const DarkLook&) = delete;

private:
    QPalette previous_;
};

}  // namespace quorvane::test
