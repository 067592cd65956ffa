# Script mode: joins FILES ("|"-separated) into OUTPUT with a line break between them, so a
# file ending in a line comment cannot swallow the start of the next one.
string(REPLACE "|" ";" files "${FILES}")
set(text "")
foreach(f IN LISTS files)
  file(READ ${f} part)
  string(REGEX REPLACE "//# sourceMappingURL=[^\n]*" "" part "${part}")
  string(APPEND text "${part}\n")
endforeach()
file(WRITE ${OUTPUT}.tmp "${text}")
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
