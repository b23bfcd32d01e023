/*
 * Holds the three fixed lists behind file discovery: exact file names that count as text,
 * extensions that count as text, and names or "*" patterns to exclude. Each list is a
 * function-local static built on the first call, and that initialization is thread-safe under the
 * language rules. Later calls return a reference to the same vector, so the lists are built only
 * once.
 */
#include "config/file_tables.h"

namespace korvo::config {

// The fixed vocabularies of file discovery. Changing them changes which files
// every existing index contains.

const std::vector<std::string>& builtin_text_filenames() {
  // Both Makefile and makefile are listed, because these names are matched with case. .gitmodules
  // also appears among the exclude patterns.
  static const std::vector<std::string> kNames = {
    "Makefile", "makefile", "GNUmakefile", "Dockerfile", "Containerfile", "Jenkinsfile",
    "Vagrantfile", "Procfile", ".gitignore", ".gitattributes", ".gitmodules", ".dockerignore",
    ".npmignore", ".eslintignore", ".prettierignore", ".stylelintignore", ".editorconfig",
    ".browserslistrc", ".npmrc", ".yarnrc", ".nvmrc", ".node-version", ".ruby-version",
    ".python-version", ".env.example", ".env.sample", ".env.template", ".eslintrc",
    ".prettierrc", ".stylelintrc", ".babelrc", ".postcssrc", ".huskyrc", ".lintstagedrc",
    ".commitlintrc", "Gemfile", "Rakefile", "Brewfile", "Pipfile", "MANIFEST.in", "setup.py",
    "requirements.txt", "constraints.txt", "README", "CHANGELOG", "LICENSE", "LICENCE",
    "AUTHORS", "CONTRIBUTORS", "HISTORY", "TODO", "ROADMAP", "COPYING",
  };
  return kNames;
}

const std::vector<std::string>& builtin_text_extensions() {
  // Every entry keeps its leading "."; both .r and .R are listed, and .editorconfig also appears
  // in the file-name list.
  static const std::vector<std::string> kExtensions = {
    ".py", ".js", ".ts", ".jsx", ".tsx", ".mjs", ".cjs", ".java", ".go", ".rs", ".cpp", ".c",
    ".cc", ".h", ".hpp", ".hxx", ".cs", ".rb", ".php", ".swift", ".kt", ".kts", ".scala", ".clj",
    ".cljs", ".lua", ".dart", ".m", ".mm", ".pl", ".pm", ".r", ".R", ".jl", ".ex", ".exs",
    ".erl", ".hs", ".zig", ".v", ".nim", ".f90", ".f95", ".groovy", ".gradle", ".sol", ".move",
    ".md", ".mdx", ".txt", ".json", ".jsonc", ".json5", ".yaml", ".yml", ".toml", ".xml", ".ini",
    ".conf", ".cfg", ".properties", ".editorconfig", ".html", ".htm", ".css", ".scss", ".sass",
    ".less", ".styl", ".vue", ".svelte", ".astro", ".ejs", ".hbs", ".pug", ".jade", ".jinja",
    ".jinja2", ".erb", ".liquid", ".twig", ".mustache", ".njk", ".sql", ".sh", ".bash", ".zsh",
    ".fish", ".ps1", ".psm1", ".bat", ".cmd", ".makefile", ".mk", ".cmake", ".graphql", ".gql",
    ".proto", ".prisma", ".csv", ".tsv", ".rst", ".adoc", ".tex", ".org", ".dockerfile",
    ".containerfile", ".vim", ".el", ".rkt",
  };
  return kExtensions;
}

const std::vector<std::string>& builtin_exclude_patterns() {
  // Plain names such as node_modules and the lock files sit beside "*" patterns such as *.min.js,
  // and the list ends with .korvod.
  static const std::vector<std::string> kPatterns = {
    ".venv", "venv", ".env", "env", "node_modules", "vendor", ".pnpm", ".yarn",
    "bower_components", ".git", ".svn", ".hg", ".gitmodules", "__pycache__", ".pytest_cache",
    ".mypy_cache", ".tox", ".eggs", "*.egg-info", ".ruff_cache", "dist", "build", "target",
    "out", "bin", "obj", ".next", ".nuxt", ".output", ".vercel", ".netlify", ".turbo",
    ".parcel-cache", ".cache", ".temp", ".tmp", "coverage", ".nyc_output", "htmlcov", ".idea",
    ".vscode", ".vs", "*.swp", "*.swo", ".DS_Store", "Thumbs.db", "desktop.ini", "*.pyc",
    "*.pyo", "*.pyd", "*.so", "*.dll", "*.dylib", "*.exe", "*.o", "*.obj", "*.class", "*.jar",
    "*.war", "*.min.js", "*.min.css", "*.bundle.js", "*.chunk.js", "*.map", "*.gz", "*.zip",
    "*.tar", "*.rar", "package-lock.json", "yarn.lock", "pnpm-lock.yaml", "Gemfile.lock",
    "poetry.lock", "Cargo.lock", "composer.lock", "*.log", "logs", "tmp", "temp", "*.png",
    "*.jpg", "*.jpeg", "*.gif", "*.ico", "*.svg", "*.mp3", "*.mp4", "*.wav", "*.avi", "*.mov",
    "*.pdf", "*.doc", "*.docx", "*.xls", "*.xlsx", "*.woff", "*.woff2", "*.ttf", "*.eot",
    "*.otf", "*.db", "*.sqlite", "*.sqlite3", ".korvod",
  };
  return kPatterns;
}

}  // namespace korvo::config
