# cmake -DINPUT=file -DOUTPUT=file -P embed.cmake: the bytes of INPUT as a C initializer list
# ("0x3c,0x3f,..."), written only when they changed.
file(READ ${INPUT} hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n"
       bytes "${bytes}")
file(CONFIGURE OUTPUT ${OUTPUT} CONTENT "${bytes}\n" @ONLY)
