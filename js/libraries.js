'use strict';
// Finding the addon and Corvane's two libraries.
//
// The addon (corvane.node): CORVANE_NODE_ADDON, else beside this file (an installed package),
// else in a build tree. The libraries: CORVANE_LIBRARY (the component library's path) with
// CORVANE_PLATFORM_LIBRARY (by default found beside it), else a build tree, else the names the
// dynamic loader finds in the system's library folders (an install into /usr or /usr/local).
// A build tree is CORVANE_BUILD_DIR, or build/ beside js/ when the package runs from a checkout.

const fs = require('node:fs');
const path = require('node:path');

const PLATFORM_NAME = 'libcorvane-platform.so.0';
const COMPONENT_NAME = 'libcorvane.so.0';

function buildTrees() {
  const trees = [];
  if (process.env.CORVANE_BUILD_DIR) trees.push(process.env.CORVANE_BUILD_DIR);
  trees.push(path.join(__dirname, '..', 'build'));
  return trees;
}

function addonPath() {
  const candidates = [];
  if (process.env.CORVANE_NODE_ADDON) candidates.push(process.env.CORVANE_NODE_ADDON);
  candidates.push(path.join(__dirname, 'corvane.node'));
  for (const tree of buildTrees()) candidates.push(path.join(tree, 'js', 'corvane.node'));
  const found = candidates.find((file) => fs.existsSync(file));
  if (!found) {
    throw new Error(`corvane: the addon corvane.node was not found; looked in ${candidates.join(', ')}` +
                    ' (build it with ./run build, or set CORVANE_NODE_ADDON to its path)');
  }
  return path.resolve(found);
}

// [platform, component]: absolute paths, or bare names for the dynamic loader to find.
function libraryPaths() {
  const component = process.env.CORVANE_LIBRARY;
  if (component) {
    let platform = process.env.CORVANE_PLATFORM_LIBRARY;
    if (!platform) {
      const folder = path.dirname(path.resolve(component));
      platform = [path.join(folder, PLATFORM_NAME), path.join(folder, '..', 'platform', PLATFORM_NAME)]
        .find((file) => fs.existsSync(file)) || PLATFORM_NAME;
    }
    return [path.resolve(platform), path.resolve(component)];
  }
  for (const tree of buildTrees()) {
    const platform = path.join(tree, 'platform', PLATFORM_NAME);
    const built = path.join(tree, 'boundary', COMPONENT_NAME);
    if (fs.existsSync(platform) && fs.existsSync(built)) {
      return [path.resolve(platform), path.resolve(built)];
    }
  }
  return [PLATFORM_NAME, COMPONENT_NAME];
}

module.exports = { addonPath, libraryPaths };
