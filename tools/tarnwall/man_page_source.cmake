# Turns the manual (Markdown) into the source of the man page: a title line and a NAME section
# first, then the manual with its sections one level up. Run with -DMANUAL=, -DOUTPUT=, -DVERSION=.
file(READ "${MANUAL}" text)
string(REGEX REPLACE "^# [^\n]*\n" "" text "${text}")
string(REGEX REPLACE "\n## " "\n# " text "${text}")
string(REGEX REPLACE "\n### " "\n## " text "${text}")
file(WRITE "${OUTPUT}" "% tarnwall 1 \"\" \"tarnwall ${VERSION}\" \"User Commands\"\n\n# NAME\n\n"
                       "tarnwall - prepare, open, inspect and erase encrypted media in image files and block devices\n"
                       "${text}")
