export { Button, type ButtonProps, type ButtonSize, type ButtonVariant } from './Button';
export { Field, type FieldProps } from './Field';
export { Input, Textarea, fieldLook, type InputProps, type TextareaProps } from './Input';
export { Select, type SelectOption, type SelectProps } from './Select';
export { Chip, KeyCap, Panel, Slider, Switch, type ChipProps, type PanelProps, type SliderProps, type SwitchProps } from './controls';
