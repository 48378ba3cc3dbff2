# Writes OUT, a C++ source that holds the text tables EN and PT as byte arrays, so the programs
# carry them and read no file at run time.
function(embed_table var file out_var)
  file(READ ${file} hex HEX)
  string(LENGTH "${hex}" hex_len)
  math(EXPR size "${hex_len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)"
         "\\1\n" bytes "${bytes}")
  set(${out_var}
      "extern const unsigned char ${var}[] = {\n${bytes}0x00};\nextern const std::size_t ${var}_size = ${size};\n"
      PARENT_SCOPE)
endfunction()

embed_table(k_en ${EN} en_text)
embed_table(k_pt ${PT} pt_text)
file(WRITE ${OUT}.tmp "// Generated from core/i18n/en.json and core/i18n/pt.json; do not edit.\n#include <cstddef>\n\nnamespace tarnhollow::i18n::tables {\n${en_text}${pt_text}}  // namespace tarnhollow::i18n::tables\n")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
