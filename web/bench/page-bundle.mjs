// `node bench/page-bundle.mjs <module> <global name>`: prints the module with
// everything it imports as one script that defines the global, for a
// benchmark to run the web interface's own code inside the real program.
import { rolldown } from 'rolldown';

const [entry, name] = process.argv.slice(2);
const bundle = await rolldown({ input: entry, logLevel: 'warn' });
const { output } = await bundle.generate({ format: 'iife', name });
process.stdout.write(output[0].code);
