// The meeting context screen.
export { ContextScreen } from './ContextScreen';
