// What --help says in the platform's own words: the archives its program
// reads (the Windows program links libarchive with zlib alone) and examples
// as its shell takes them (cmd leaves wildcards to the program, which
// expands them itself).
#ifndef QUORVEL_USAGE_EXAMPLES_H
#define QUORVEL_USAGE_EXAMPLES_H

#if defined(_WIN32)
// Supplies two pieces of help text as string literals, chosen when the program is compiled, so
// that the reader sees only the formats and shell syntax of their own platform. Both branches
// define the same two macros, so a change to an option or example usually has to be made in each.
// The archives text starts inside a sentence: the text put before it must open the parenthesis
// that its first line closes.
#define QUORVEL_USAGE_ARCHIVES                                                       \
    "xxxxLDEF.DDF), or an archive of one transfer (tar, zip and the other formats\n" \
    "libarchive reads, plain or gzip-compressed; xz, bzip2, zstd, lz4, lzip and\n"  \
    "lzma are refused, by name): 30 m or 10 m, 16-bit or 32-bit float\n"
#define QUORVEL_USAGE_EXAMPLES                                                          \
    "A name that starts with '-' goes after --. Examples, in cmd (quorvel.exe\n"        \
    "expands * and ? itself):\n"                                                        \
    "  quorvel.exe -o out dems\\*\n"                                                    \
    "  quorvel.exe -n -o out dems\\*     (resumes an interrupted batch)\n"              \
    "  for %f in (dems\\*.tar.gz) do quorvel.exe -o out \"%f\"     (a run each; %%f\n"  \
    "                                   in a .bat file)\n"                               \
    "  quorvel.exe -m region.png -g dems\\*     (one heightmap of the region)\n"      \
    "  quorvel.exe -m valley.png --engine=unreal dems\\*\n"                          \
    "  quorvel.exe -m valley.r16 --engine=unity dems\\*     (or --engine=godot)\n"      \
    "  quorvel.exe -m park.png --within=-105.7,39.9,-105.4,40.2 --engine=unreal dems\\*\n" \
    "  quorvel.exe -m park.png --engine=unreal --tile=2017 dems\\*     (tiles)\n"           \
    "  quorvel.exe -f terrarium -m valley.pmtiles dems\\*     (web-map terrain)\n"
#else
#define QUORVEL_USAGE_ARCHIVES                                                       \
    "xxxxLDEF.DDF), or an archive of one transfer (tar, zip and the other formats\n" \
    "libarchive reads, plain or compressed): 30 m or 10 m, 16-bit or 32-bit float\n"
// The bracketed pattern matches .tar.gz in either case, as -iname does for find. The quotes hand
// find the pattern unexpanded, -print0 with -0 keeps names with spaces or newlines whole, and -r
// starts no run when nothing is found.
#define QUORVEL_USAGE_EXAMPLES                                                 \
    "A name that starts with '-' goes after --. Examples:\n"                   \
    "  quorvel -o out dems/*.[Tt][Aa][Rr].[Gg][Zz]\n"                          \
    "  find dems -iname '*.tar.gz' -print0 | xargs -0 -r quorvel -o out\n"     \
    "  quorvel -n -o out dems/*     (resumes an interrupted batch)\n"          \
    "  quorvel -m region.png -g dems/*     (one heightmap of the region)\n"  \
    "  quorvel -m valley.png --engine=unreal dems/*\n"                      \
    "  quorvel -m valley.r16 --engine=unity dems/*     (or --engine=godot)\n" \
    "  quorvel -m park.png --within=-105.7,39.9,-105.4,40.2 --engine=unreal dems/*\n" \
    "  quorvel -m park.png --engine=unreal --tile=2017 dems/*     (tiles)\n" \
    "  quorvel -f terrarium -m valley.pmtiles dems/*     (web-map terrain)\n"
#endif

#endif
