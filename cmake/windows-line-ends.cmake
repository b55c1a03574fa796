# cmake -DIN=file -DOUT=file -P windows-line-ends.cmake: a copy of a text
# file with \r\n line ends, as Notepad and type expect in the Windows zip.
file(READ "${IN}" text)
string(REPLACE "\r\n" "\n" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE "${OUT}" "${text}")
